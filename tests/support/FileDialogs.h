#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <functional>

namespace filedialogs {

// Works the real dialog once it is up: `act` sees it and closes it.
inline void whenDialogOpens(const std::function<void(QFileDialog *)> &act)
{
    QTimer::singleShot(0, [act] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            qFatal("no file dialog is open"); // failing softly would leave the test waiting
        act(dialog);
    });
}

} // namespace filedialogs
