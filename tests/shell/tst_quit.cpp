// Closes the real application's window, as a window manager's close button does, while a
// Photo run is inside its forward pass, and times how long the process lives on. Runs its
// own X server (Xvfb) and, through CTest, its own session bus.
#include "TestPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr int startTimeoutMs = 60000;

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Asks every shown top-level window of the process to close, the way a window manager does
// (WM_DELETE_WINDOW). Gives how many were asked.
int closeWindowsOf(const QString &display, qint64 pid)
{
    xcb_connection_t *connection = xcb_connect(display.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return 0;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(connection, "WM_DELETE_WINDOW");
    const xcb_atom_t netWmPid = atom(connection, "_NET_WM_PID");

    int asked = 0;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr), &std::free);
    if (tree) {
        const xcb_window_t *children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const xcb_window_t window = children[i];
            std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> owner(
                xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, netWmPid, XCB_ATOM_CARDINAL, 0, 1),
                                       nullptr),
                &std::free);
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr),
                &std::free);
            if (!owner || xcb_get_property_value_length(owner.get()) != 4 || !attributes ||
                attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            if (*static_cast<const uint32_t *>(xcb_get_property_value(owner.get())) != uint32_t(pid))
                continue;
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = protocols;
            message.data.data32[0] = deleteWindow;
            message.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
            ++asked;
        }
    }
    xcb_flush(connection);
    xcb_disconnect(connection);
    return asked;
}

} // namespace

class TestQuit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_xserver.setProgram("Xvfb");
        // -displayfd: the server picks a free display and writes its number to the pipe.
        m_xserver.setArguments({"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        m_xserver.start();
        if (!m_xserver.waitForStarted(10000))
            QSKIP("Xvfb is missing (package xvfb)");
        QTRY_VERIFY_WITH_TIMEOUT(m_xserver.canReadLine() || m_xserver.state() != QProcess::Running, 10000);
        const QByteArray number = m_xserver.readLine().trimmed();
        QVERIFY2(!number.isEmpty(), "Xvfb gave no display");
        m_display = ":" + QString::fromLatin1(number);
    }
    void cleanupTestCase()
    {
        m_xserver.terminate();
        m_xserver.waitForFinished(5000);
    }

    // The last window closes while a Photo run is in its forward pass: the process is gone
    // within 2 s, without a crash report and without waiting for the run.
    void quitDuringPhotoRun()
    {
        QProcess application;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", m_display);
        environment.insert("QT_QPA_PLATFORM", "xcb");
        application.setProcessEnvironment(environment);
        application.setProcessChannelMode(QProcess::SeparateChannels);
        application.start(TOLVERA_BINARY, {testpaths::sampleImage("astronaut.png")});
        QVERIFY(application.waitForStarted(startTimeoutMs));

        QByteArray output;
        QElapsedTimer waiting;
        waiting.start();
        while (!output.contains("ip: start maker") && waiting.elapsed() < startTimeoutMs &&
               application.state() == QProcess::Running) {
            application.waitForReadyRead(200);
            output += application.readAllStandardOutput();
        }
        QVERIFY2(output.contains("ip: start maker"), output.constData());
        // Well inside the forward pass, which takes many seconds.
        QTest::qWait(1000);
        output += application.readAllStandardOutput();
        QVERIFY2(!output.contains("upscale took"), "the run ended before the window was closed");

        QElapsedTimer quitting;
        quitting.start();
        QCOMPARE(closeWindowsOf(m_display, application.processId()), 1);
        QVERIFY(application.waitForFinished(30000));
        const qint64 took = quitting.elapsed();
        output += application.readAllStandardOutput();
        qInfo("the process ended %lld ms after its window was asked to close", took);

        QCOMPARE(application.exitStatus(), QProcess::NormalExit);
        QCOMPARE(application.exitCode(), 0);
        QVERIFY2(took <= 2000, qPrintable(QString("the process lived %1 ms after its window closed").arg(took)));
        QVERIFY2(!output.contains("upscale took"), output.constData());
        const QDir crashes(qEnvironmentVariable("XDG_STATE_HOME") + "/tolvera/crashes");
        QVERIFY2(crashes.isEmpty(), qPrintable(crashes.entryList().join(' ')));
    }

private:
    QProcess m_xserver;
    QString m_display;
};

QTEST_GUILESS_MAIN(TestQuit)
#include "tst_quit.moc"
