#include "ViewMetrics.h"
