/*
 * Gathers machine facts from sysfs, /proc, plain files and tools run through ProcessRunner with
 * fixed timeouts. Each path comes from one mutex-guarded HardwareReaderPaths that setReaderPaths
 * can replace; readers take a copy on each call. Tool output goes to static parse functions, which
 * turn text into fields and can run without the tools. A failed read or tool yields empty strings
 * rather than errors. dmidecode and fdisk output is saved to the cache directory once, owner-only.
 */
#include "utils/hardware_readers.h"

#include "common/common.h"
#include "common/daemon_log.h"
#include "utils/process_runner.h"
#include "utils/utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AppStore {

namespace {

// Tools that normally answer at once; a hung one must not hold its caller.
constexpr int kToolTimeoutMs = 10000;
// lshw, hwinfo and dmesg get half the general tool timeout.
constexpr int kGraphicsToolTimeoutMs = 5000;
// dpkg-query gets the longest wait of the three timeouts.
constexpr int kPackageProbeTimeoutMs = 30000;
// A locale file is a few lines; anything larger is not one.
constexpr qint64 kMaxUserFileBytes = 8 * 1024;

// Used when the store configuration file is missing or holds no address line.
const QString kDefaultStoreServerUrl = QStringLiteral("https://store.example.invalid");
const QString kStoreConfigFile = QStringLiteral("appstore-serveice-0618.conf");

// A function-local static exists before its first use from any thread. Copying it under the mutex
// means a reader never sees a half-replaced set of paths.
struct PathsState
{
    QMutex mutex;
    HardwareReaderPaths paths = HardwareReaderPaths::defaults();
};

PathsState &pathsState()
{
    static PathsState state;
    return state;
}

ProcessSpec toolSpec(const QString &program, const QStringList &arguments, int timeoutMs)
{
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = arguments;
    spec.timeoutMs = timeoutMs;
    return spec;
}

// The exit status is not checked here; the parsers get whatever output text there is and treat
// empty text as no fields.
QString toolOutput(const QString &program, const QStringList &arguments, int timeoutMs)
{
    return ProcessRunner::run(toolSpec(program, arguments, timeoutMs)).outputText();
}

QString firstLineTrimmed(const QString &text)
{
    // Sysfs values end in a newline, which split leaves as an empty second part; empty text gives
    // an empty string.
    return text.split(QLatin1Char('\n')).first().trimmed();
}

QString lastFieldTrimmed(const QString &line)
{
    // Takes the text after the last colon: "CPU MHz: 1800.000" gives "1800.000". A value that
    // itself holds a colon keeps only its last part.
    return line.split(QLatin1Char(':')).last().trimmed();
}

QString dmiValue(const QString &fileName)
{
    return firstLineTrimmed(
        HardwareReaders::readFileContent(HardwareReaders::readerPaths().dmiDir + fileName));
}

// Strips any mix of trailing CR and LF from a copy taken by value.
QString chopLineEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

// The LANGUAGE value of the system-wide locale file, which root owns.
QString systemLanguage()
{
    const QString path = QStringLiteral("/etc/default/locale");
    if (!QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // Only the first kMaxUserFileBytes are read, however large the file is.
    return HardwareReaders::parseLanguageSetting(QString::fromUtf8(file.read(kMaxUserFileBytes)));
}

// The user's home is theirs: the file may be a link to a root-only file or
// a pipe that never ends, so only a regular file of that user is read.
QString userLanguage()
{
    QString login;
    AppStore::Utils::getLogname(login);
    uid_t owner = 0;
    gid_t group = 0;
    // The login is checked before it is put into a path, and its uid becomes the owner the file
    // must have.
    if (!UserLookup::isPlainLoginName(login) || !UserLookup::getUserIds(login, owner, group))
        return {};
    const QString path = QStringLiteral("/home/%1/.config/locale.conf").arg(login);
    return HardwareReaders::parseLanguageSetting(HardwareReaders::readUserOwnedFile(path, owner));
}

} // namespace

HardwareReaderPaths HardwareReaderPaths::defaults()
{
    HardwareReaderPaths paths;
    paths.dmiDir = QStringLiteral("/sys/class/dmi/id/");
    paths.machineIdFile = QStringLiteral("/etc/machine-id");
    paths.channelFile = QStringLiteral("/var/cache/gather/key.txt");
    paths.cacheDir = DAEMON_CACHE_DIR;
    paths.findSnScript = QStringLiteral("/usr/share/tarnwick-daemon/findSN.sh");
    paths.storeConfigDir = QStringLiteral("/etc/velkor/velkor-app-store/");
    paths.fdiskProgram = QStringLiteral("/sbin/fdisk");
    return paths;
}

// Returns a copy, so a later setReaderPaths does not change paths a reader already holds.
HardwareReaderPaths HardwareReaders::readerPaths()
{
    PathsState &state = pathsState();
    QMutexLocker locker(&state.mutex);
    return state.paths;
}

void HardwareReaders::setReaderPaths(const HardwareReaderPaths &paths)
{
    PathsState &state = pathsState();
    QMutexLocker locker(&state.mutex);
    state.paths = paths;
}

// Empty both on a missing file and on one that cannot be opened, each with a warning; callers
// cannot tell either from an empty file.
QString HardwareReaders::readFileContent(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        qCWarning(daemonLogCategory).noquote() << "No file" << path;
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(daemonLogCategory).noquote()
            << "Cannot open" << path << ":" << file.errorString();
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QString HardwareReaders::getMachineId()
{
    QFile file(readerPaths().machineIdFile);
    if (!file.open(QIODevice::ReadOnly))
        qCWarning(daemonLogCategory).noquote()
            << "Cannot open the machine id" << file.fileName() << ":" << file.errorString();
    // Only the first line counts. An unopened file also reaches the empty-id warning, so a failure
    // logs two lines.
    const QString id = file.isOpen() ? chopLineEnd(file.readLine()) : QString();
    if (id.isEmpty())
        qCWarning(daemonLogCategory).noquote() << "No machine id in" << file.fileName();
    return id;
}

QString HardwareReaders::getChannel()
{
    QFile file(readerPaths().channelFile);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(daemonLogCategory).noquote()
            << "Cannot open the channel file" << file.fileName() << ":" << file.errorString();
        return {};
    }
    QString channel;
    // Lines are joined with their endings removed: "ab\ncd\n" gives "abcd".
    while (!file.atEnd())
        channel += chopLineEnd(file.readLine());
    return channel;
}

QString HardwareReaders::readBoardName()
{
    return dmiValue(QStringLiteral("board_name"));
}

QString HardwareReaders::readBoardSerial()
{
    return dmiValue(QStringLiteral("board_serial"));
}

QString HardwareReaders::readBoardVendor()
{
    return dmiValue(QStringLiteral("board_vendor"));
}

QString HardwareReaders::readBoardVersion()
{
    return dmiValue(QStringLiteral("board_version"));
}

QString HardwareReaders::readProductUuid()
{
    return dmiValue(QStringLiteral("product_uuid"));
}

BoardInfo HardwareReaders::getBoardInfo()
{
    BoardInfo info;
    info.board_name = readBoardName();
    info.board_serial = readBoardSerial();
    info.board_vendor = readBoardVendor();
    info.board_version = readBoardVersion();
    info.board_uuid = readProductUuid();
    return info;
}

bool HardwareReaders::readCpuModelFromProcCpuinfo(QString &model)
{
    const QString text = readFileContent(QStringLiteral("/proc/cpuinfo"));
    // An empty or unreadable /proc/cpuinfo counts as no model, without parsing.
    return !text.isEmpty() && parseProcCpuinfoModel(text, model);
}

CpuInfo HardwareReaders::getCpuInfo()
{
    // lscpu fills the fields first. A model found in /proc/cpuinfo replaces lscpu's model name,
    // and cpuID comes from dmidecode.
    CpuInfo info = parseLscpuOutput(toolOutput(QStringLiteral("lscpu"), {}, kToolTimeoutMs));
    QString model;
    if (readCpuModelFromProcCpuinfo(model))
        info.modelName = model;
    info.cpuID = parseDmidecodeProcessorId(
        toolOutput(QStringLiteral("dmidecode"), {QStringLiteral("-t"), QStringLiteral("processor")},
                   kToolTimeoutMs));
    return info;
}

QMap<QString, QString> HardwareReaders::readGpuPropertiesFromLshw()
{
    return parseLshwProperties(toolOutput(QStringLiteral("lshw"),
                                          {QStringLiteral("-C"), QStringLiteral("display")},
                                          kGraphicsToolTimeoutMs));
}

QString HardwareReaders::readGpuModelFromHwinfo()
{
    return parseHwinfoModel(toolOutput(QStringLiteral("hwinfo"), {QStringLiteral("--display")},
                                       kGraphicsToolTimeoutMs));
}

QString HardwareReaders::readVideoMemorySize()
{
    return parseVideoMemorySize(readKernelLog());
}

GpuInfo HardwareReaders::getGpuInfo()
{
    // Each field is empty when lshw printed no line with that key.
    const QMap<QString, QString> properties = readGpuPropertiesFromLshw();
    GpuInfo info;
    info.name = properties.value(QStringLiteral("product"));
    info.version = properties.value(QStringLiteral("version"));
    info.bitWidth = properties.value(QStringLiteral("width"));
    info.frequency = properties.value(QStringLiteral("clock"));
    info.manufacturers = properties.value(QStringLiteral("vendor"));
    info.model = readGpuModelFromHwinfo();
    info.gpuMemorySize = readVideoMemorySize();
    return info;
}

QString HardwareReaders::getHardDriveSN()
{
    // The script is run through bash, so it needs no execute bit; surrounding whitespace of the
    // output is trimmed.
    return toolOutput(QStringLiteral("/bin/bash"), {readerPaths().findSnScript}, kToolTimeoutMs)
        .trimmed();
}

QString HardwareReaders::getClientVersion()
{
    ProcessSpec spec = toolSpec(QStringLiteral("dpkg-query"),
                                {QStringLiteral("-W"), STORE_PACKAGE_NAME}, kPackageProbeTimeoutMs);
    // The environment is replaced by LANGUAGE=en_US alone, so the output does not vary with the
    // daemon's environment. A run that did not succeed gives an empty version.
    spec.environmentMode = ProcessSpec::Environment::Replace;
    spec.environment = QStringList{QStringLiteral("LANGUAGE=en_US")};
    const ProcessResult result = ProcessRunner::run(spec);
    if (!result.succeeded())
        return {};
    return stripControlCharacters(parseClientVersion(result.outputText()));
}

QString HardwareReaders::getUserLanguage()
{
    // The user's own setting wins over the system's; when both are empty, the result is empty.
    QString language = systemLanguage();
    const QString own = userLanguage();
    if (!own.isEmpty())
        language = own;
    return stripControlCharacters(language);
}

// True whenever the file was opened, even if it holds no address. The first line that is neither
// empty nor a "#" comment is appended to address, which the caller passes in empty.
bool HardwareReaders::readStoreServerConfig(QString &address)
{
    const QString dir = readerPaths().storeConfigDir;
    if (!QFileInfo(dir).isDir())
        return false;
    QFile file(dir + kStoreConfigFile);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            address += line;
            break;
        }
    }
    return true;
}

QString HardwareReaders::storeServerUrl()
{
    QString address;
    if (!readStoreServerConfig(address) || address.isEmpty())
        return kDefaultStoreServerUrl;
    return address;
}

void HardwareReaders::saveMemoryInfoLog()
{
    saveToolOutputOnce(toolSpec(QStringLiteral("dmidecode"),
                                {QStringLiteral("-t"), QStringLiteral("17")}, kToolTimeoutMs),
                       readerPaths().cacheDir + QStringLiteral("memInfo.log"));
}

void HardwareReaders::saveDiskInfoLog()
{
    const HardwareReaderPaths paths = readerPaths();
    saveToolOutputOnce(toolSpec(paths.fdiskProgram, {QStringLiteral("-l")}, kToolTimeoutMs),
                       paths.cacheDir + QStringLiteral("diskInfo.log"));
}

void HardwareReaders::saveHardwareInfoFiles()
{
    // Each save is independent; a failure of the disk listing does not stop the memory listing.
    saveDiskInfoLog();
    saveMemoryInfoLog();
}

QString HardwareReaders::readKernelLog()
{
    return toolOutput(QStringLiteral("dmesg"), {}, kGraphicsToolTimeoutMs);
}

CpuInfo HardwareReaders::parseLscpuOutput(const QString &text)
{
    CpuInfo info;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // The checks are not exclusive, and a later line with the same prefix overwrites an
        // earlier one.
        if (line.startsWith(QStringLiteral("Model name:")))
            info.modelName = lastFieldTrimmed(line);
        if (line.startsWith(QStringLiteral("CPU(s):")))
            info.cpuCores = lastFieldTrimmed(line);
        if (line.startsWith(QStringLiteral("CPU MHz:")))
            info.cpuMHz = lastFieldTrimmed(line);
        if (line.startsWith(QStringLiteral("Vendor ID:")))
            info.vendorID = lastFieldTrimmed(line);
    }
    return info;
}

bool HardwareReaders::parseProcCpuinfoModel(const QString &text, QString &model)
{
    QString hardware;
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        // The first "model name" line wins at once. "Hardware" lines are kept as a fallback, so
        // text with only "Hardware : X" gives X; with neither, the result is false and model is
        // untouched.
        if (line.startsWith(QStringLiteral("model name"))) {
            model = line.split(QLatin1Char(':'), Qt::SkipEmptyParts).last().trimmed();
            return true;
        }
        if (line.startsWith(QStringLiteral("Hardware")))
            hardware = line.split(QLatin1Char(':'), Qt::SkipEmptyParts).last().trimmed();
    }
    if (hardware.isEmpty())
        return false;
    model = hardware;
    return true;
}

QString HardwareReaders::parseDmidecodeProcessorId(const QString &text)
{
    QString id;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        // Only lines that start with "ID: " after trimming are used, and the last one wins. "ID:
        // A1 B2" gives "A1-B2".
        if (trimmed.startsWith(QStringLiteral("ID: ")))
            id = lastFieldTrimmed(trimmed).replace(QLatin1Char(' '), QLatin1Char('-'));
    }
    return id;
}

QMap<QString, QString> HardwareReaders::parseLshwProperties(const QString &text)
{
    QMap<QString, QString> properties;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Keys and values have their whitespace collapsed. A line without a colon maps to itself;
        // with several colons, only the first and last parts are kept. A repeated key keeps its
        // last value.
        const QStringList parts = line.split(QLatin1Char(':'));
        properties.insert(parts.first().simplified(), parts.last().simplified());
    }
    return properties;
}

QString HardwareReaders::parseHwinfoModel(const QString &text)
{
    QString model;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // The last line containing "Model" wins. Its text after the last colon is stripped of
        // quotes and trimmed.
        if (line.contains(QStringLiteral("Model")))
            model = line.split(QLatin1Char(':')).last().remove(QLatin1Char('"')).trimmed();
    }
    return model;
}

QString HardwareReaders::parseVideoMemorySize(const QString &kernelLog)
{
    // Two kernel log forms are matched: "RAM=2048M" and "RAM: 2048 M".
    static const QRegularExpression compact(QStringLiteral("^.*RAM=([0-9]*)M.*$"));
    static const QRegularExpression spaced(QStringLiteral("^.*RAM: ([0-9]*) M.*$"));
    QString size;
    const QStringList lines = kernelLog.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        QRegularExpressionMatch match = compact.match(line);
        if (!match.hasMatch())
            match = spaced.match(line);
        if (!match.hasMatch())
            continue;
        // Megabytes times 1/1024, printed in shortest form. 2048 gives "2GB" and 1536 gives
        // "1.5GB"; an empty number reads as 0 and gives "0GB". The last matching line of the log
        // wins.
        const double gib = match.captured(1).toDouble() * 0.0009765625;
        size = QStringLiteral("%1GB").arg(gib, 0, 'g', QLocale::FloatingPointShortest);
    }
    return size;
}

QString HardwareReaders::parseClientVersion(const QString &dpkgQueryOutput)
{
    // Whitespace is collapsed, and the second field is taken as the version: "pkg  1.2-3\n" gives
    // "1.2-3". Output with fewer than two fields gives empty.
    const QStringList parts = dpkgQueryOutput.simplified().split(QLatin1Char(' '));
    return parts.size() >= 2 ? parts.at(1).simplified() : QString();
}

QString HardwareReaders::parseLanguageSetting(const QString &text)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // The first line containing LANGUAGE= that splits into exactly two parts on "=" wins:
        // "LANGUAGE=zh_CN" gives "zh_CN". A value holding another "=" is passed over.
        if (!line.contains(QStringLiteral("LANGUAGE=")))
            continue;
        const QStringList parts = line.split(QLatin1Char('='));
        if (parts.size() == 2)
            return parts.at(1).trimmed();
    }
    return {};
}

QString HardwareReaders::readUserOwnedFile(const QString &path, uid_t owner)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            qCWarning(daemonLogCategory) << "not reading" << path << ": it is a symbolic link";
        return {};
    }
    QByteArray data;
    struct stat status
    {
    };
    // fstat checks the descriptor already opened, so the checked file is the file read. A file
    // that is not regular or not owned by owner gives empty text.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == owner) {
        data.resize(kMaxUserFileBytes);
        qint64 total = 0;
        // Reads until end of file, an error or kMaxUserFileBytes; a short read only continues the
        // loop, and the buffer is then cut to the bytes actually read.
        while (total < kMaxUserFileBytes) {
            const ssize_t n = ::read(fd, data.data() + total, size_t(kMaxUserFileBytes - total));
            if (n <= 0)
                break;
            total += n;
        }
        data.truncate(total);
    } else {
        qCWarning(daemonLogCategory) << "not reading" << path << ": not a regular file of its user";
    }
    ::close(fd);
    return QString::fromUtf8(data);
}

bool HardwareReaders::saveToolOutputOnce(const ProcessSpec &spec, const QString &filePath)
{
    const QFileInfo target(filePath);
    // An existing file is kept as it is: the tool runs only until one output has been saved.
    if (target.isFile())
        return true;
    // The output would have nowhere to go: the tool is not even started.
    if (!target.dir().exists()) {
        qCWarning(daemonLogCategory) << "not saving" << filePath << ": no such folder";
        return false;
    }
    const ProcessResult result = ProcessRunner::run(spec);
    // A failed run or empty output leaves no file, so a later call tries again.
    if (!result.succeeded() || result.standardOutput.isEmpty()) {
        qCWarning(daemonLogCategory)
            << "not saving" << filePath << ":" << spec.program << "gave no usable output;"
            << "error:" << result.errorText();
        return false;
    }
    // Written aside and renamed, so the file is either complete or absent.
    QSaveFile file(filePath);
    // Memory and drive serials are for root's eyes only, from the first byte.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(result.standardOutput) < 0 || !file.commit()) {
        qCWarning(daemonLogCategory) << "cannot write" << filePath << ":" << file.errorString();
        return false;
    }
    return true;
}

QString HardwareReaders::stripControlCharacters(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar ch : text) {
        // Drops control, format, line-separator and paragraph-separator characters, tab and
        // newline included, so a value from a tool or a user's file cannot carry line breaks or
        // invisible marks.
        switch (ch.category()) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            break;
        default:
            clean.append(ch);
        }
    }
    return clean;
}

} // namespace AppStore
