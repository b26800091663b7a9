// The record reader lives in the web-view layer, so that the updater, which must not link the
// shell, reads its configuration with the same rules and texts.
#pragma once

#include "webview/record_reader.h"
