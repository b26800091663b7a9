// Engine entries that the command layer uses before their families join engine/mv.h. Each
// declaration leaves this header when engine/mv.h gains it; until then only code that the
// tests link against the fake engine calls them. The delete job's progress and cancel are in
// engine/mv.h now, so nothing is pending.
#pragma once

#include "mv.h"
