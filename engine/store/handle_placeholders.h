// Stand-ins for the pieces of a store handle whose own code is still being written: the
// disk-space removal overlay. Each keeps the shape and the lifetime the handle relies on, so
// that replacing it with the real type changes the handle's fields and nothing else. Their names differ from the real types' so that both can never meet in one program.
#pragma once

#include <cstdint>

namespace mv {

// PLACEHOLDER for the disk-space removal overlay: created never built, rebuilt by the
// disk-space queries whenever the removed-path set's version differs.
struct PendingRemovalOverlay {
  uint64_t version = ~uint64_t{0};
};

}  // namespace mv
