// Engine entries that the command layer uses before their families join engine/mv.h; none at
// present. A declaration added here leaves again when engine/mv.h gains it; until then only
// code that the tests link against the fake engine calls it.
#pragma once

#include "mv.h"
