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

/* Content digests */

/* Writes the 32-byte digest of the content of the file at `path` to `out` and returns 0:
 * BLAKE3, or SHA-256 when bit 0 of `flags` is set. Holes of sparse files count as the zero
 * bytes they read as. Returns -1 and leaves `out` untouched when `path` or `out` is null, the
 * path is 4096 bytes or longer, or the file cannot be opened, is not a regular file (a FIFO,
 * a device or a folder is refused without blocking) or cannot be read. A final symbolic link
 * is followed. Returns no text. */
int mv_hash_file(const char *path, int flags, uint8_t *out);

#ifdef __cplusplus
}
#endif

#endif /* MORVAST_MV_H */
