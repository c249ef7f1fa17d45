#pragma once

#include <QtGlobal>

// Every number that bounds what callers may make the daemon hold on its bus
// connection, or how often it looks, each with what it bounds and why that
// value. The system bus's own limits they are measured against: 2,048
// connections in all and 256 per user, 128 replies a connection may wait
// for, 127 MiB it may have queued either way.
namespace AppStore::BusBounds {

// ---- Calls held (BusCallQueue, CallBounds) ----

// Calls one user may have held over all its connections: a store page asks
// once per listed application, and the bus lets a connection wait for 128.
constexpr int kMaxCallsPerUser = 1024;
// The bytes those calls took on the wire: a few big requests or lists.
constexpr qint64 kMaxBytesPerUser = 8 * 1024 * 1024;
// Calls held over all callers: four users' shares, far below where the bus
// library stops reading the connection (kReceiveLimit).
constexpr int kMaxCalls = 4 * kMaxCallsPerUser;
constexpr qint64 kMaxBytes = 4 * kMaxBytesPerUser;
// Root's and the seat user's rooms are each this part of the whole, which no
// other caller takes: what the others hold never shuts them out.
constexpr int kKeptRoomDivisor = 8;
// The calls of connections whose user is not known yet take at most this
// part of the whole, outside the kept rooms: a store client's first burst
// fits, fresh connections of one user cannot fill everything.
constexpr int kUnknownRoomDivisor = 2;
// The waiting room, where a call that fits nowhere waits unworked until its
// user is known, holds a first call of every sender: a small one (a
// request, a hook's report) always, as the system bus lets 2,048
// connections in all; bigger ones within kMaxBytes / kKeptRoomDivisor.
constexpr int kMaxWaitingCalls = 2048;
constexpr qint64 kMaxWaitingCallBytes = 4096;
// Behind its first, a sender's small calls wait too, up to the 128 calls the
// bus lets a connection wait for answers to (a client's burst on a fresh
// connection), half of the waiting room over all senders: so that root's
// and the seat user's clients on a fresh connection are taken whatever the
// others hold, which never goes here. Only callers not known yet fill it,
// each until the bus daemon has told its user (a moment); the waiting room
// holds no more calls in all than kMaxWaitingCalls, and so no more of the
// descriptors their callers attached.
constexpr int kMaxWaitingCallsBehind = 127;
constexpr int kMaxWaitingCallsBehindAll = kMaxWaitingCalls / 2;

// ---- What one call may make the daemon keep or work on ----

// Names the open form of the latest package list takes, for anybody: well
// above what the store client asks for, far below what would keep a worker
// busy for hours.
constexpr int kMaxOpenLatestNames = 1000;
// The channel list of an install request, parsed and kept with its task
// until the install ends: a store record's channels take a few KiB.
constexpr int kMaxChannelPkgsBytes = 1024 * 1024;
// The proxy environment kept for a user, in memory and in the saved proxy
// file, one per user: the few proxy variables fit many times over.
constexpr int kMaxProxyEnvironmentLength = 64 * 1024;

// ---- What the bus library reads and sends (BusConnectionLimits) ----

// What the bus library lets the connection hold of received, unfreed
// messages before it stops reading (its own default is 63 MiB): the held
// calls lie far below, the rest is room for what a flood puts on the queue
// while the main thread is busy.
constexpr qint64 kReceiveLimit = 4 * kMaxBytes;
// Any caller may attach this many file descriptors to any call (the bus's
// own bound per message); they stay open while the call is held, so no more
// calls are held in all than the open-file limit / kMaxFilesPerMessage.
constexpr qint64 kMaxFilesPerMessage = 16;
// Files the daemon opens itself: databases, logs, tools' pipes, sockets.
constexpr qint64 kFilesOfItsOwn = 1024;
// What the connection queues for the bus leaves first in, first out, as
// slowly as a bus busy with other connections takes it (a few hundred KiB a
// second here while one user's 16 connections flood it): an answer waits
// behind all that was queued before it. So a user whose answers take more
// than this of the queue (OutgoingLedger) has its calls wait until the bus
// has taken them, root and the seat's user too, and the callers whose user
// is not known yet together: one user's answers hold up another's by little
// more than this, while a user whose answers are big gets them one at a time.
constexpr qint64 kMaxOutgoingBytesPerUser = 32 * 1024;
// While the connection has more than this queued for the bus in all (the bus
// holds back what callers and listeners do not read), the calls of users
// other than root and the seat's wait who have any of it: what the daemon
// queues, replies included, stays bounded however many users there are.
constexpr qint64 kMaxOutgoingBytes = 16 * 1024 * 1024;
// The outgoing queue is read under the bus library's lock, which the bus
// thread holds while it reads: looked at afresh at most this often for a
// flood's calls, and this often while calls wait for room.
constexpr qint64 kOutgoingSampleMs = 5;
constexpr int kRoomPollMs = 50;
// How long the last replies may take to leave before the process ends.
constexpr int kFlushWaitMs = 1000;

// ---- Broadcasts (BroadcastOutbox, CallCoalescer) ----

// Past this queued for the bus, broadcasts wait (a later one telling the
// same thing replaces the one waiting); a quarter of the calls' bound, so
// that replies keep room.
constexpr qint64 kMaxOutgoingBroadcastBytes = 4 * 1024 * 1024;
// What the bus may hold of the broadcasts for listeners that do not read
// (BroadcastHold) before the announcements wait here too: a store client
// that hangs with its subscription open keeps every broadcast until it goes,
// counted against the daemon's connection. Far more than a listener that
// reads ever leaves there.
constexpr qint64 kMaxHeldBroadcastBytes = 8 * 1024 * 1024;
// Beyond it, a task's start and end, the system notices and the dpkg hook's
// reports still leave until the bus holds this much of the broadcasts: the
// announcements any user can cause never take their room. Only root's and
// the seat user's store client's requests start tasks, a few of these each,
// each task paid for in the one install pool with a download, a package
// tool's run or at least a look at dpkg's database; what tells of a request
// that made no task is an announcement, however often a caller repeats it.
constexpr qint64 kMaxHeldTaskBroadcastBytes = 16 * 1024 * 1024;
// Of that room, this part is kept for root's and the daemon's own task
// events: the seat user's store repeating requests that each make a task
// (a removal of a package nobody installed, a look at dpkg's database each)
// fills the rest in minutes beside a listener that never reads, and then
// waits, while root's installs and removals are still heard at once. A
// quarter holds the starts and ends of some ten thousand tasks.
constexpr int kTaskBroadcastsKeptDivisor = 4;
// Broadcasts of a kind waiting beyond this are dropped, the oldest of the
// requester with the most of them waiting first: listeners that do not read
// hold nobody's memory, and one requester's loop costs no other requester
// what it waits to tell.
constexpr int kMaxWaitingBroadcasts = 1024;
// How often waiting broadcasts look for room.
constexpr int kBroadcastPollMs = 50;
// A setting read again unchanged is announced to every listener at most this
// often, so that a reader in a loop cannot flood them; a change goes out at
// once.
constexpr qint64 kRepeatAnnouncementMs = 1000;
// An open call that broadcasts or starts work runs at most once this often
// for a flood of them: a listener needs no more.
constexpr int kCoalescePeriodMs = 1000;

// ---- Answers callers leave unread (UnreadReplies) ----

// What one user's connections may leave unread at the bus: far below the
// 127 MiB the bus lets a connection have queued, above what a client that
// reads its answers ever leaves there.
constexpr qint64 kMaxUnreadBytesPerUser = 16 * 1024 * 1024;
// What the users other than root and the seat's may leave unread together:
// half the 127 MiB, so that root's and the seat user's answers and what is
// sent between two looks still fit before the bus stops reading the daemon,
// however many users each stay within their share.
constexpr qint64 kMaxUnreadBytesOfOthers = 64 * 1024 * 1024;
// What the callers whose user is not known yet may leave unread between
// them before each is asked about: a user's share more beside any user's.
constexpr qint64 kMaxUnreadBytesOfUnknownUsers = kMaxUnreadBytesPerUser / 4;
// Beyond its bound a user's calls are refused, and the refusals are counted
// too: once it was sent this much since it went beyond, its calls are
// dropped unanswered, as the bus does to a peer whose queue is full, however
// many connections it opens. A thousand refusals or more tell it why first.
constexpr qint64 kUnreadRefusalRoom = 256 * 1024;
// While the users together leave more than kMaxUnreadBytesOfOthers unread,
// a user who leaves no more than this is still answered: one that reads
// its answers has at most those sent since the bus last told on their way.
constexpr qint64 kMaxUnreadBytesOfAReader = 1024 * 1024;
// A caller's user is asked of the bus once it has this much unread.
constexpr qint64 kAskUserUnreadBytes = 1024 * 1024;
// What the bus may hold of the daemon's sending before its callers are
// looked at one by one. Below it, what the callers were sent is taken as
// still held by them, not by the broadcasts' listeners, until the bus holds
// less of the daemon: so the broadcasts may hold this much more than their
// bounds.
constexpr qint64 kLookAtCallersBytes = 4 * 1024 * 1024;
// What the bus holds undelivered of a connection before it stops reading it
// (the system bus's max_incoming_bytes): the daemon is deaf to all beyond.
constexpr qint64 kBusHeldBytesOfAConnection = 127 * 1024 * 1024;
// What the users other than root and the seat's leave unread, the seat
// user's share, the callers not known yet and the broadcasts together stay
// below it, with a user's share more for root's answers and for what is sent
// between two looks.
static_assert(kMaxHeldBroadcastBytes < kMaxHeldTaskBroadcastBytes);
static_assert(kMaxUnreadBytesOfOthers + 2 * kMaxUnreadBytesPerUser + kMaxUnreadBytesOfUnknownUsers +
                  kMaxHeldTaskBroadcastBytes + kLookAtCallersBytes <
              kBusHeldBytesOfAConnection);
// How often the daemon's own connection is looked at while it answers or
// broadcasts.
constexpr int kUnreadLookMs = 250;
// Callers kept track of: the system bus lets 2,048 connections in all.
constexpr int kMaxTrackedCallers = 2048;

// ---- Reading while the main thread is behind (BusWatchdog) ----

// A flood read while the main thread is kHeldBackBeats beats behind stays a
// few thousand calls; a shorter beat would cost the idle daemon wakeups.
constexpr int kWatchdogPeriodMs = 50;
constexpr int kHeldBackBeats = 2;
// The bus library reads a few KiB at most each time the connection is
// readable; the main thread is told every kReadsPerMark reads how far the
// bus thread has read: a few at a time cost it nothing.
constexpr int kReadsPerMark = 8;
// Reads whose calls the main thread may have left untaken before the
// connection is not read, however short the time: about 7,000 of the
// smallest calls. Fewer would hold a busy main thread's big calls back beat
// after beat.
constexpr int kMaxUntakenReads = 256;
// Held back for its reads, the connection looks this often whether the main
// thread has taken them: the bus library reads a 32 MB message in some 16,000
// reads, and the main thread may be busy with the last one meanwhile.
constexpr int kCatchUpLookMs = 2;

// A message whose arguments hold more values than this is freed on a worker
// (LargeMessageRelease): the main thread frees a few thousand texts in well
// under a millisecond, 4,000,000 (a 32 MB array) in about a tenth of a
// second.
constexpr int kValuesFreedOnMainThread = 4096;

// ---- Questions about callers (CallerIdentity, UnreadReplies) ----

// The bus daemon and the login manager answer at once; a question that
// outlives this gets no answer, and its call an error.
constexpr int kCallerQuestionTimeoutMs = 3000;
constexpr int kStatsQuestionTimeoutMs = 2000;
// Senders whose user is remembered: the system bus lets 2,048 connections.
constexpr int kMaxRememberedSenders = 4096;

// ---- Answers ----

// A caller's text repeated in an answer or a broadcast is cut to this, so
// that no answer is bigger than the daemon chooses.
constexpr int kMaxEchoedLength = 256;

// ---- Stopping ----

// A long call is told to end at quit; a store query in work ends within
// moments, a package tool's query within its own time limit.
constexpr int kLongCallStopWaitMs = 3000;

} // namespace AppStore::BusBounds
