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

#ifdef __cplusplus
}
#endif

#endif /* MORVAST_MV_H */
