#pragma once

#include <QList>
#include <QStringList>
#include <QUrl>

#include <memory>

class QCoreApplication;

namespace tolvera {

// `tolvera --upscale FILE...`, as the file managers' "Upscale Image" actions run it. Each
// file is one request, in order: handed to the running instance over the session bus; when
// none runs, or the bus cannot be reached or refuses the call, served here without a window,
// one after another. Returns once the last task served here has ended, at once when there
// is nothing to do. Spins its own event loop, on the
// application object when there is one (QCoreApplication is enough) or on one of its own.
// Gives the exit status, 0: like the service it stands for, it never reports a failed
// enlargement to its caller.
int runUpscaleCommand(const QStringList &files);

// The application object for a windowless request: a GUI one on the offscreen platform, which
// needs no display. Decoding some images needs fonts (an SVG's text), and without a GUI
// application that aborts the process.
std::unique_ptr<QCoreApplication> makeWindowlessApplication(int &argc, char **argv);

// The arguments as absolute file URLs; relative paths are taken from the current folder and
// arguments that already are absolute file URLs stay as they are. Anything else is a file
// name, "file:odd.png" included.
QList<QUrl> fileUrlsForArguments(const QStringList &files);

} // namespace tolvera
