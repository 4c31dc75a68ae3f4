// "Upscale Image" as the file managers offer it: the files as installed (system and user
// level), their command lines expanded the way each file manager expands them, run for real
// against the real executable on a private session bus.
#include "image/ImageLoader.h"
#include "shell/ServiceBus.h"
#include "shell/ServiceProvider.h"

#include "KeyFiles.h"
#include "ServiceFixtures.h"
#include "TestPaths.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cctype>
#include <memory>
#include <optional>

using namespace tolvera;
using namespace servicefixtures;

namespace {
// In milliseconds, and counted afresh for each wait: run() allows this much for the start and
// again for the process to end.
constexpr int timeoutMs = 30000;

// Spaces, quotes, a dollar, an ampersand, parentheses and letters beyond ASCII, in the
// folder and in both files.
const QString folderName = QStringLiteral("Urlaub 2024 – Sète & Co");
// selection, resultNames and resultSizes belong together by index, so a file added to one needs
// its entry at the same place in the other two.
const QList<SourceFile> selection{image(QStringLiteral("Tom's café №1.jpeg"), "jpeg", {16, 12}),
                                  image(QStringLiteral("Ölgemälde \"Kopie\" (2) $x.png"), "png", {12, 16})};
// The source's extension is dropped, not kept in the name: the JPEG gives a PNG as well.
const QStringList resultNames{QStringLiteral("Tom's café №1 - Upscaled.png"), QStringLiteral("Ölgemälde \"Kopie\" (2) $x - Upscaled.png")};
// Four times the source on each side: 16×12 becomes 64×48, and 12×16 becomes 48×64.
const QList<QSize> resultSizes{{64, 48}, {48, 64}};

using testkeyfiles::Groups;
using testkeyfiles::readKeyFile;
using Files = QMap<QString, QString>;

// A key file's string escapes.
QString unescapeValue(const QString &raw)
{
    // Built in one pass from left to right, so a backslash that comes out of an escape never
    // starts another one: \\s gives a backslash and the letter s, not a blank.
    QString out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // A backslash at the very end has no partner and is kept as it stands.
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        // A pair that is no key file escape keeps its backslash, so \$ or \" still reaches
        // splitCommandLine(), which undoes the second layer of quoting.
        const QChar next = raw[++i];
        if (next == 's')
            out += ' ';
        else if (next == 'n')
            out += '\n';
        else if (next == 't')
            out += '\t';
        else if (next == 'r')
            out += '\r';
        else if (next == '\\')
            out += '\\';
        else
            out += QString('\\') + next;
    }
    return out;
}

// A command line split into words as GLib's shell parser does it (which the desktop entry's
// quoting is a subset of): blanks separate, '...' keeps everything, "..." lets a backslash
// escape " \ $ ` only, a bare backslash escapes any character. Empty on a syntax error.
std::optional<QStringList> splitCommandLine(const QString &line)
{
    QStringList words;
    QString word;
    // Kept apart from word, because '' and "" make a word that is empty: testing word.isEmpty()
    // instead would lose such an argument.
    bool inWord = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const qsizetype end = line.indexOf('\'', i + 1);
            if (end < 0)
                return std::nullopt;
            // Appended to word rather than stored as a word of its own, since quoted and bare
            // pieces that touch are one argument: a'b c'd gives "ab cd".
            word += line.mid(i + 1, end - i - 1);
            i = end;
            inWord = true;
        } else if (c == '"') {
            inWord = true;
            // Starts behind the opening quote and leaves i on the closing one, which the outer
            // loop then steps over. Running off the end of the line means the quote was never
            // closed.
            for (++i;; ++i) {
                if (i >= line.size())
                    return std::nullopt;
                if (line[i] == '"')
                    break;
                // Skips the backslash only in front of those four characters; before any other,
                // such as the n in "\n", both characters stay in the word.
                if (line[i] == '\\' && i + 1 < line.size() && QStringLiteral("\"\\$`").contains(line[i + 1]))
                    ++i;
                word += line[i];
            }
        } else if (c == '\\') {
            if (++i >= line.size())
                return std::nullopt;
            word += line[i];
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word usually has no blank behind it that would have stored it in the loop.
    if (inWord)
        words << word;
    return words;
}

// g_file_get_uri's spelling of a local file.
QString glibFileUri(const QString &path)
{
    QString uri = QStringLiteral("file://");
    for (const char byte : path.toUtf8()) {
        // isalnum() is undefined for negative values, which bytes beyond ASCII have where char is
        // signed. Those bytes are then escaped one by one, so "Sète" becomes "S%C3%A8te" and a
        // blank becomes "%20".
        const uchar b = uchar(byte);
        if (std::isalnum(b) || QByteArray("-._~!$&'()*+,;=:@/").contains(char(b)))
            uri += QChar(b);
        else
            uri += QStringLiteral("%%1").arg(b, 2, 16, QChar('0')).toUpper();
    }
    return uri;
}

// g_shell_quote.
QString shellQuote(const QString &text)
{
    // Nothing can be escaped inside single quotes, so each quote in the text closes the string,
    // adds an escaped quote and opens it again: Tom's becomes 'Tom'\''s', which splitCommandLine()
    // reads back as one word.
    return '\'' + QString(text).replace('\'', QStringLiteral("'\\''")) + '\'';
}

// The Desktop Entry specification's field codes, as GIO and KIO expand them: %F and %U give
// one word per file, %f and %u start one command per file.
QList<QStringList> expandFieldCodes(const QStringList &words, const QStringList &paths)
{
    // Decides what an empty selection means. With %f or %u there is then no command at all;
    // otherwise there is still exactly one, in which %F or %U adds no word. The tests that pass no
    // paths rely on this.
    const bool perFile = words.contains("%f") || words.contains("%u");
    QList<QStringList> commands;
    for (qsizetype n = 0; n < (perFile ? paths.size() : 1); ++n) {
        QStringList command;
        for (const QString &word : words) {
            // A field code counts only when it is the whole word. Other words just have their
            // doubled percent signs undone, so "100%%" becomes "100%".
            if (word == "%F")
                command << paths;
            else if (word == "%U")
                for (const QString &path : paths)
                    command << glibFileUri(path);
            else if (word == "%f")
                command << paths[n];
            else if (word == "%u")
                command << glibFileUri(paths[n]);
            else
                command << QString(word).replace("%%", "%");
        }
        commands << command;
    }
    return commands;
}

// Nemo (5.6) and the file-manager-actions readers (Caja) put the selection into the command
// line's text, each path in shell quotes, and split the result.
QStringList expandIntoText(const QString &exec, const QStringList &paths)
{
    QStringList quoted;
    for (const QString &path : paths)
        quoted << shellQuote(path);
    // The key file's escapes have to go before the paths come in; the other way round, a backslash
    // that belongs to a file name would be taken for an escape.
    QString line = unescapeValue(exec);
    line.replace("%F", quoted.join(' ')).replace("%%", "%");
    // A line that cannot be split gives an empty command, which the caller has to check for before
    // it takes the first word.
    return splitCommandLine(line).value_or(QStringList{});
}

// The outcome of one process. The defaults stand for one that did not start or did not end in
// time, and finished is also false after a crash, so exitCode means something only together with
// finished.
struct Run {
    bool finished = false;
    int exitCode = -1;
    QString output;
};

// Spins this thread's event loop meanwhile, since a running instance here answers on it.
Run run(const QString &program, const QStringList &arguments, const QString &workingDirectory = {},
        const QMap<QString, QString> &environment = {})
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The caller's variables are laid over the inherited environment and replace those of the same
    // name, so things like the session bus address still reach the process.
    for (auto it = environment.begin(); it != environment.end(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    // Both streams end up in output, so a test can search it for a message without knowing which
    // stream carried it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    // The arguments go to the process as a list with no shell in between, so quotes and dollars in
    // file names arrive unchanged.
    process.start(program, arguments);
    Run result;
    if (!process.waitForStarted(timeoutMs))
        return result;
    QDeadlineTimer deadline(timeoutMs);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    result.output = QString::fromUtf8(process.readAll());
    // The time is up. The process is ended and waited for before its QProcess goes out of scope;
    // finished stays false, while the output read so far is returned for the failure message.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    return result;
}

// Runs the install script with XDG_DATA_HOME set to the given folder for that process alone, which
// lets each test look at a data home of its own.
Run desktopIntegration(const QString &dataHome, const QStringList &arguments)
{
    return run(QStringLiteral("bash"), QStringList{TOLVERA_SOURCE_DIR "/scripts/desktop-integration.sh"} + arguments, {},
               {{QStringLiteral("XDG_DATA_HOME"), dataHome}});
}

// Every file and folder under a folder, with each file's mode and contents.
QMap<QString, QString> snapshot(const QString &root)
{
    QMap<QString, QString> entries;
    // Hidden and System bring in dot files and dangling links too, so leftovers of that kind also
    // show up in a comparison.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // A folder is recorded by its presence only, a file by its permission bits and a hash of
        // its contents. Times are left out, so a file rewritten with the same bytes and mode
        // counts as unchanged.
        QString description = info.isDir() ? QStringLiteral("folder") : QString::number(int(info.permissions()), 16);
        if (info.isFile()) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                description += ' ' + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
        }
        // Keys are relative to the root, so they can be looked up with the same paths that
        // installedFiles uses.
        entries.insert(QDir(root).relativeFilePath(path), description);
    }
    return entries;
}

QStringList typeList(const QString &value)
{
    // Lists in key files end in a semicolon, which would otherwise add an empty last entry: "a;b;"
    // gives two entries, not three.
    return value.split(';', Qt::SkipEmptyParts);
}

// Paths below the data folder, the same for the system tree and the user's. The validator test and
// the install round trip both walk this list, so a newly installed file is checked only once it
// stands here.
const QStringList installedFiles{"applications/tolvera.desktop",
                                 "icons/hicolor/scalable/apps/tolvera.svg",
                                 "kio/servicemenus/tolvera-upscale.desktop",
                                 "nemo/actions/tolvera-upscale.nemo_action",
                                 "file-manager/actions/tolvera-upscale.desktop",
                                 "nautilus/scripts/Upscale Image"};

// A copy of a desktop file that desktop-file-validate can judge: a service menu or a
// file-manager action is an application entry in all that the validator knows of.
QString validatorCopy(const QString &path, const QString &folder)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    const Groups groups = readKeyFile(path);
    const QString type = groups.value("Desktop Entry").value("Type");
    if (type == "Action") {
        // The one profile's command and types stand in the entry itself, where they are checked.
        const QString profile = "X-Action-Profile " + typeList(groups.value("Desktop Entry").value("Profiles")).value(0);
        QStringList converted;
        // Follows the group headers, so that Type=, Tooltip= and Profiles= are rewritten in
        // [Desktop Entry] alone. Lines of other groups, the profile's own included, are copied as
        // they are.
        bool inEntry = false;
        for (const QString &line : lines) {
            if (line.startsWith('['))
                inEntry = line == "[Desktop Entry]";
            // One line becomes three here: the type the validator knows, then the command and the
            // types taken from the profile.
            if (inEntry && line.startsWith("Type="))
                converted << "Type=Application"
                          << "Exec=" + groups.value(profile).value("Exec") << "MimeType=" + groups.value(profile).value("MimeTypes");
            else if (inEntry && line.startsWith("Tooltip="))
                converted << "Comment=" + line.mid(8);
            else if (!(inEntry && line.startsWith("Profiles=")))
                converted << line;
        }
        lines = converted;
    } else if (type == "Service") {
        // Anchored at both ends, so only a line that is exactly Type=Service changes. An
        // application entry matches neither branch and is copied unchanged.
        lines.replaceInStrings(QRegularExpression("^Type=Service$"), "Type=Application");
    }
    // The service menu and the file-manager action have the same file name and so share this path.
    // Each copy must therefore be validated before the next one is made.
    const QString copy = QDir(folder).filePath(QFileInfo(path).fileName());
    QFile out(copy);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(lines.join('\n').toUtf8()) < 0)
        return {};
    return copy;
}

// A provider on the bus for as long as it lives, as the running instance has it.
struct RunningInstance {
    // The constructor cannot fail a test by itself, so whoever creates an instance has to check
    // registered.
    RunningInstance() : provider(std::make_unique<ServiceProvider>()) { registered = registerServiceProvider(provider.get()); }
    // The body runs before the members are destroyed, so the provider is off the bus before it is
    // deleted.
    ~RunningInstance() { unregisterServiceProvider(); }
    std::unique_ptr<ServiceProvider> provider;
    bool registered = false;
};
} // namespace

// initTestCase() makes one user-level install in m_dataHome, which the other slots only read.
// Tests that install, uninstall or enlarge something work in temporary folders of their own, so no
// slot depends on what another one left behind.
class TestFileManagerActions : public QObject
{
    Q_OBJECT

private:
    // Holds both the link to the executable and the shared data home, and removes them when the
    // test object goes.
    QTemporaryDir m_scratch;
    QString m_dataHome;
    QString m_executable;

private slots:
    void initTestCase()
    {
        // Some tests register a service in this process or wait for its name to appear, so without
        // a session bus they could prove nothing.
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
        QVERIFY(m_scratch.isValid());
        // The executable behind a path that needs every kind of quoting.
        const QString bin = QDir(m_scratch.path()).filePath(QStringLiteral("bin dir ü \"q\" $x's"));
        QVERIFY(QDir().mkpath(bin));
        m_executable = QDir(bin).filePath("tolvera");
        // Only a link, so the path is awkward while the program is the one that was built. The
        // tests expect the installed files to name this path, not the link's target.
        QVERIFY(QFile::link(TOLVERA_EXECUTABLE, m_executable));
        m_dataHome = QDir(m_scratch.path()).filePath("data");
        QVERIFY(QDir().mkpath(m_dataHome));
        const Run install = desktopIntegration(m_dataHome, {"install", m_executable});
        QVERIFY2(install.finished && install.exitCode == 0, qPrintable(install.output));
    }

    // The system install of `cmake --install` and the user-level install, file by file.
    void installedFilesPassTheValidator_data()
    {
        QTest::addColumn<QString>("tree"); // "system" or "user"
        QTest::newRow("cmake --install") << "system";
        QTest::newRow("user-level install") << "user";
    }
    void installedFilesPassTheValidator()
    {
        QFETCH(QString, tree);
        QTemporaryDir prefix;
        QString share = m_dataHome;
        QString executable = m_executable;
        // Only share and executable differ between the two trees; the checks below are the same
        // for both. The system tree's executable is merely compared as text, so it need not exist
        // under the prefix.
        if (tree == "system") {
            const Run install = run(CMAKE_COMMAND_PATH, {"--install", TOLVERA_BUILD_DIR, "--component", "desktop", "--prefix", prefix.path()});
            QVERIFY2(install.finished && install.exitCode == 0, qPrintable(install.output));
            share = QDir(prefix.path()).filePath("share");
            executable = QDir(prefix.path()).filePath("bin/tolvera");
        }
        for (const QString &file : installedFiles)
            QVERIFY2(QFileInfo(QDir(share).filePath(file)).isFile(), qPrintable(file));
        // These two need the execute bit as well: Nautilus starts its scripts as programs, and KIO
        // looks at the bit for service menus.
        for (const QString file : {"kio/servicemenus/tolvera-upscale.desktop", "nautilus/scripts/Upscale Image"})
            QVERIFY2(QFileInfo(QDir(share).filePath(file)).isExecutable(), qPrintable(file));

        // Each command names this tree's executable.
        const QString appEntry = QDir(share).filePath("applications/tolvera.desktop");
        const QString exec = readKeyFile(appEntry).value("Desktop Entry").value("Exec");
        // Two layers of quoting are undone in this order: first the key file's escapes, then the
        // command line's. A dollar written as \\$ inside double quotes becomes \$ and then a plain
        // dollar.
        const auto words = splitCommandLine(unescapeValue(exec));
        QVERIFY2(words.has_value(), qPrintable(exec));
        // Without files, %F or %U leaves no word behind, so only the executable may remain. Any
        // further argument would fail here.
        QCOMPARE(expandFieldCodes(*words, {}).value(0), QStringList{executable});
        // TryExec holds a plain path and no command line, so only the key file's escapes are
        // undone.
        QCOMPARE(unescapeValue(readKeyFile(appEntry).value("Desktop Entry").value("TryExec")), executable);

        QTemporaryDir copies;
        for (const QString &file : installedFiles) {
            if (!file.endsWith(".desktop"))
                continue;
            const QString copy = validatorCopy(QDir(share).filePath(file), copies.path());
            QVERIFY(!copy.isEmpty());
            const Run validate = run(DESKTOP_FILE_VALIDATE_PATH, {copy});
            QVERIFY2(validate.finished, qPrintable(file));
            // The exit code alone is not enough, since the validator can print warnings and still
            // succeed.
            QVERIFY2(validate.exitCode == 0 && !validate.output.contains("error") && !validate.output.contains("warning"),
                     qPrintable(file + ": " + validate.output));
        }
    }

    // Offered on exactly the types the image loader reads.
    void mimeTypesAreTheLoaders()
    {
        QStringList readable = readableImageMimeTypes();
        // Both sides are sorted, so the order in the files does not matter, but a missing, extra
        // or repeated type fails.
        readable.sort();
        const QDir share(m_dataHome);
        const Groups fileManagerAction = readKeyFile(share.filePath("file-manager/actions/tolvera-upscale.desktop"));
        // The formats spell the key differently: MimeType, Mimetypes and MimeTypes. Keys are
        // looked up exactly as written, so the spellings must not be made alike.
        const QMap<QString, QString> lists{
            {"desktop entry", readKeyFile(share.filePath("applications/tolvera.desktop")).value("Desktop Entry").value("MimeType")},
            {"service menu", readKeyFile(share.filePath("kio/servicemenus/tolvera-upscale.desktop")).value("Desktop Entry").value("MimeType")},
            {"Nemo action", readKeyFile(share.filePath("nemo/actions/tolvera-upscale.nemo_action")).value("Nemo Action").value("Mimetypes")},
            {"file-manager action", fileManagerAction.value("X-Action-Profile images").value("MimeTypes")}};
        for (auto it = lists.begin(); it != lists.end(); ++it) {
            QStringList types = typeList(it.value());
            types.sort();
            QVERIFY2(types == readable, qPrintable(it.key() + ": " + types.join(';') + " against " + readable.join(';')));
        }
    }

    // Two selected files with awkward names: two requests, two results beside their sources.
    void actionEnlargesEverySelectedFile_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("server"); // "windowless" or "instance"

        // Each way of starting runs once without and once with a provider in this process. With
        // the two extra Nautilus rows below, that makes twelve cases.
        for (const QString server : {"windowless", "instance"}) {
            const QByteArray s = server.toLatin1();
            QTest::newRow(("desktop entry action %F, " + s).constData()) << "desktop entry" << server;
            QTest::newRow(("Dolphin service menu %F, " + s).constData()) << "service menu" << server;
            QTest::newRow(("Nemo action, " + s).constData()) << "Nemo" << server;
            QTest::newRow(("Caja file-manager action %F, " + s).constData()) << "file-manager action" << server;
            QTest::newRow(("Nautilus script, paths and arguments, " + s).constData()) << "Nautilus" << server;
        }
        QTest::newRow("Nautilus script, paths only") << "Nautilus paths only" << "windowless";
        QTest::newRow("Nautilus script, arguments only") << "Nautilus arguments only" << "windowless";
    }
    void actionEnlargesEverySelectedFile()
    {
        QFETCH(QString, action);
        QFETCH(QString, server);

        const auto resources = fixtureResources();
        QTemporaryDir parent;
        QVERIFY(QDir(parent.path()).mkdir(folderName));
        const QDir dir(QDir(parent.path()).filePath(folderName));
        QStringList paths;
        QStringList names;
        for (const SourceFile &file : selection) {
            QVERIFY(write(dir, file));
            paths << dir.filePath(file.name);
            names << file.name;
        }
        // Sources and results together: a vanished source, a leftover temporary file or a second
        // result would all show up in the comparison at the end.
        QStringList expectedListing = names + resultNames;
        expectedListing.sort();

        const QDir share(m_dataHome);
        QList<QStringList> commands;
        QMap<QString, QString> environment;
        if (action == "desktop entry" || action == "service menu") {
            const QString file = share.filePath(action == "desktop entry" ? "applications/tolvera.desktop" : "kio/servicemenus/tolvera-upscale.desktop");
            const auto words = splitCommandLine(unescapeValue(readKeyFile(file).value("Desktop Action upscale").value("Exec")));
            QVERIFY(words.has_value());
            commands = expandFieldCodes(*words, paths);
        } else if (action == "Nemo") {
            const auto nemo = readKeyFile(share.filePath("nemo/actions/tolvera-upscale.nemo_action")).value("Nemo Action");
            // The action must be offered for more than one file, or Nemo would never build the
            // command that is tried here.
            QCOMPARE(nemo.value("Selection"), QString("notnone"));
            commands << expandIntoText(nemo.value("Exec"), paths);
        } else if (action == "file-manager action") {
            const Groups groups = readKeyFile(share.filePath("file-manager/actions/tolvera-upscale.desktop"));
            QCOMPARE(groups.value("X-Action-Profile images").value("SelectionCount"), QString(">0"));
            commands << expandIntoText(groups.value("X-Action-Profile images").value("Exec"), paths);
        } else {
            // GNOME Files starts the script in the folder, with the names relative to it.
            commands << (QStringList{share.filePath("nautilus/scripts/Upscale Image")} + (action == "Nautilus paths only" ? QStringList{} : names));
            if (action != "Nautilus arguments only") {
                // One path per line with a line break after the last one too, as Nautilus sets it.
                environment.insert("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", paths.join('\n') + '\n');
                environment.insert("NAUTILUS_SCRIPT_SELECTED_URIS", (QStringList{glibFileUri(paths[0]), glibFileUri(paths[1])}.join('\n')) + '\n');
                environment.insert("NAUTILUS_SCRIPT_CURRENT_URI", glibFileUri(dir.path()));
            }
        }
        QVERIFY(!commands.isEmpty());
        // Catches a command line that could not be split. The test for emptiness has to come
        // first, because first() must not be called on an empty list.
        for (const QStringList &command : commands)
            QVERIFY2(!command.isEmpty() && QFileInfo(command.first()).isExecutable(), qPrintable(command.join(" | ")));

        // Created before the commands run and held to the end of the test, so it leaves the bus
        // even when a check below returns early.
        std::unique_ptr<RunningInstance> instance;
        if (server == "instance") {
            instance = std::make_unique<RunningInstance>();
            QVERIFY(instance->registered);
        }
        for (const QStringList &command : commands) {
            const Run result = run(command.first(), command.mid(1), dir.path(), environment);
            QVERIFY2(result.finished && result.exitCode == 0, qPrintable(command.join(" | ") + "\n" + result.output));
            // An exception that was caught and reported fails the test too, even if the process
            // then ended with 0.
            QVERIFY2(!result.output.contains("Caught"), qPrintable(result.output));
        }
        // The end of the commands does not show that the provider is done. The files are looked at
        // only once it has no active task, and waiting this way keeps the event loop running for
        // it.
        if (instance)
            QTRY_COMPARE_WITH_TIMEOUT(instance->provider->activeTaskCount(), 0, timeoutMs);

        QCOMPARE(listing(dir), expectedListing);
        for (qsizetype i = 0; i < selection.size(); ++i) {
            // The format is given, so a file that is no PNG despite its name loads as a null image
            // and fails the size check.
            const QImage output(dir.filePath(resultNames[i]), "png");
            QCOMPARE(output.size(), resultSizes[i]);
            const QString mismatch = nearestMismatch(output, decoded(paths[i]), 2);
            QVERIFY2(mismatch.isEmpty(), qPrintable(resultNames[i] + ": " + mismatch));
        }
    }

    // The folder's own menu offers scripts too: nothing chosen, nothing done, no window.
    void nautilusScriptWithoutSelection()
    {
        const auto resources = fixtureResources();
        QTemporaryDir folder;
        QVERIFY(write(QDir(folder.path()), image("photo.png", "png", {16, 16})));
        // A window would keep the process running past the time limit and leave finished false.
        // The offscreen platform makes sure that this, and not a missing display, is what would
        // fail.
        const Run result = run(QDir(m_dataHome).filePath("nautilus/scripts/Upscale Image"), {}, folder.path(),
                               {{"NAUTILUS_SCRIPT_CURRENT_URI", glibFileUri(folder.path())}, {"QT_QPA_PLATFORM", "offscreen"}});
        QVERIFY2(result.finished && result.exitCode == 0, qPrintable(result.output));
        QCOMPARE(listing(QDir(folder.path())), QStringList{"photo.png"});
    }

    // From a launcher the action has no file: the window opens (and with it the service on
    // the bus), instead of nothing at all.
    void launcherActionWithoutFileOpensTheWindow()
    {
        const auto resources = fixtureResources();
        QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
        // The name has to be free at the start; one that was already taken would satisfy the wait
        // below before the window's process had done anything.
        QVERIFY(!bus->isServiceRegistered(QString::fromLatin1(serviceBusName)).value());
        const auto words = splitCommandLine(unescapeValue(readKeyFile(QDir(m_dataHome).filePath("applications/tolvera.desktop"))
                                                              .value("Desktop Action upscale")
                                                              .value("Exec")));
        QVERIFY(words.has_value());
        const QStringList command = expandFieldCodes(*words, {}).value(0);
        QCOMPARE(command, (QStringList{m_executable, "--upscale"}));

        QProcess window;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        window.setProcessEnvironment(environment);
        window.setProcessChannelMode(QProcess::ForwardedChannels);
        window.start(command.first(), command.mid(1));
        QVERIFY(window.waitForStarted(timeoutMs));
        // Ends on either outcome, so a process that quits at once does not use up the whole time
        // limit.
        QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(QString::fromLatin1(serviceBusName)).value() || window.state() == QProcess::NotRunning,
                                 timeoutMs);
        // Noted now but judged only after the process has ended: a failing check returns from the
        // test at once and would skip the orderly shutdown.
        const bool running = window.state() == QProcess::Running;
        window.terminate();
        if (!window.waitForFinished(5000)) {
            window.kill();
            window.waitForFinished();
        }
        QVERIFY2(running, "tolvera --upscale without a file ended instead of opening the window");
        // The bus drops the name only when it notices the closed connection, so wait for that
        // before another test uses the bus.
        QTRY_VERIFY_WITH_TIMEOUT(!bus->isServiceRegistered(QString::fromLatin1(serviceBusName)).value(), timeoutMs);
    }

    // Install twice (the second run replaces the first), uninstall: the data home is as before.
    void userInstallRoundTrip_data()
    {
        QTest::addColumn<Files>("before"); // relative path, contents; "/" ends a folder
        QTest::newRow("empty data home") << Files{};
        // Covers what uninstalling must not take along: files next to the installed ones, a folder
        // that was empty before, and another file under tolvera/, where the manifest is kept as
        // well.
        QTest::newRow("others' files in the same folders")
            << Files{{"applications/other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n"},
                                      {"nautilus/scripts/Other script", "#!/bin/sh\n"},
                                      {"icons/hicolor/scalable/apps/other.svg", "<svg/>"},
                                      {"kio/servicemenus/", ""},
                                      {"tolvera/analytics/queue", "{}"}};
        // This path is one of installedFiles, so the install meets a file it did not write. It has
        // to succeed all the same and keep that file's contents and mode.
        QTest::newRow("a file of the user's where ours would go")
            << Files{{"nautilus/scripts/Upscale Image", "#!/bin/sh\necho mine\n"}};
    }
    void userInstallRoundTrip()
    {
        QFETCH(Files, before);
        QTemporaryDir home;
        const QDir dataHome(home.path());
        for (auto it = before.begin(); it != before.end(); ++it) {
            // For a key ending in "/" the path() of the full name is that folder itself, so this
            // line already creates it and there is no file to write.
            QVERIFY(dataHome.mkpath(QFileInfo(dataHome.filePath(it.key())).path()));
            if (it.key().endsWith('/'))
                continue;
            QFile file(dataHome.filePath(it.key()));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(it.value().toUtf8()) >= 0);
        }
        const QMap<QString, QString> original = snapshot(home.path());

        // Nothing is created at this path, so the script has to accept an executable that does not
        // exist.
        const QString first = QDir(m_scratch.path()).filePath("first/tolvera");
        QVERIFY(desktopIntegration(home.path(), {"install", first}).exitCode == 0);
        const Run second = desktopIntegration(home.path(), {"install", m_executable});
        QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.output));

        for (const QString &file : installedFiles) {
            const QString path = dataHome.filePath(file);
            QVERIFY2(QFileInfo(path).isFile(), qPrintable(file));
            if (before.contains(file)) {
                // Left alone, and said so.
                QCOMPARE(snapshot(home.path()).value(file), original.value(file));
                QVERIFY2(second.output.contains("left alone"), qPrintable(second.output));
                continue;
            }
            QFile contents(path);
            QVERIFY(contents.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(contents.readAll());
            // The icon names no executable, so there is no command in it to check.
            if (!file.endsWith(".svg")) {
                QVERIFY2(!text.contains(first), qPrintable(file + " still runs the first executable"));
                // Looks for pieces that survive each format's quoting: $x is still found where a
                // backslash was put in front of the dollar, whereas the whole path would not be
                // found.
                QVERIFY2(text.contains("$x") && text.contains("bin dir ü"), qPrintable(file + ":\n" + text));
            }
        }
        QFile manifest(dataHome.filePath("tolvera/desktop-integration.files"));
        QVERIFY(manifest.open(QIODevice::ReadOnly));
        const QStringList manifestLines = QString::fromUtf8(manifest.readAll()).split('\n', Qt::SkipEmptyParts);
        // A set drops repeated lines, so equal sizes show that the second install did not list any
        // file twice.
        QCOMPARE(QSet<QString>(manifestLines.begin(), manifestLines.end()).size(), manifestLines.size());
        manifest.close();

        const Run uninstall = desktopIntegration(home.path(), {"uninstall"});
        QVERIFY2(uninstall.finished && uninstall.exitCode == 0, qPrintable(uninstall.output));
        const QMap<QString, QString> after = snapshot(home.path());
        // The names are compared first, so a leftover or missing file is told apart from one whose
        // mode or contents changed.
        QCOMPARE(after.keys(), original.keys());
        QCOMPARE(after, original);

        // Nothing left to remove is no failure.
        QCOMPARE(desktopIntegration(home.path(), {"uninstall"}).exitCode, 0);
    }

    // A path that no desktop entry can hold is refused before anything is written.
    void unusableExecutableIsRefused()
    {
        QTemporaryDir home;
        const Run install = desktopIntegration(home.path(), {"install", QDir(m_scratch.path()).filePath("100% sure/tolvera")});
        // Needed before the exit code is looked at: a script that never started or hung leaves -1
        // there, which would pass for a refusal.
        QVERIFY(install.finished);
        QVERIFY(install.exitCode != 0);
        QVERIFY2(install.output.contains("cannot name this executable"), qPrintable(install.output));
        // Folders count in a snapshot as well, so not even an empty one may have been created.
        QCOMPARE(snapshot(home.path()), (QMap<QString, QString>{}));
    }
};

// Gives the test an event loop without needing a display; windows open only in the processes it
// starts.
QTEST_GUILESS_MAIN(TestFileManagerActions)
#include "tst_filemanageractions.moc"
