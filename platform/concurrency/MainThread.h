#pragma once

namespace tolvera {

// True on the GUI thread of a running application object; false anywhere else, and
// everywhere when no application object exists.
bool isMainThread();

} // namespace tolvera
