#include "TolveraApp.h"

namespace tolvera {

TolveraApp::TolveraApp(QObject *parent) : QObject(parent), m_delegate(std::make_unique<AppDelegate>()) {}

TolveraApp::~TolveraApp() = default;

UpscaleStore &TolveraApp::store()
{
    // Made when the window first needs it, which starts the model loading.
    if (!m_store)
        m_store = std::make_unique<UpscaleStore>();
    return *m_store;
}

} // namespace tolvera
