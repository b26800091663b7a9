/* morvast engine: the one public C interface.
 *
 * Conventions: every function takes plain pointers, integers and NUL-terminated texts.
 * Objects are opaque and freed by the function made for them. A text returned by the engine
 * is owned by the engine; each declaration says how long it stays valid.
 * This header compiles as C11 and as C++. */
#ifndef MORVAST_MV_H
#define MORVAST_MV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Scan progress */

/* One progress reading, filled by mv_progress_read. Counters are read one by one while the
 * workers keep writing them, so they need not belong to the same instant. */
typedef struct ProgressReading {
  uint32_t phase;    /* 0 idle, 1 walking, 2 size grouping, 3 quick hash, 4 full hash,
                        5 grouping and folder analysis, 6 writing the results file, 7 done */
  uint32_t reserved; /* always 0 */
  uint64_t files_found;
  uint64_t done;
  uint64_t total;
  uint64_t bytes_done;
  uint64_t bytes_total;
  uint64_t stalled_ms; /* since the oldest item still in flight began; 0 when none is */
} ProgressReading;

#ifdef __cplusplus
}
#endif

#endif /* MORVAST_MV_H */
