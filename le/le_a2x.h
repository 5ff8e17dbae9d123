/* le_core: the A2X streaming engine (speech to keypoint offsets).
 * Conventions as in le/le.h, except that no entry point of this family clears its last
 * error: read le_a2x_last_error() only after a call has reported failure. */
#ifndef LE_LE_A2X_H_
#define LE_LE_A2X_H_

#include <stddef.h>

#include "le/le_api.h"

LE_EXTERN_C_BEGIN

/* The A2X family's last error text for this thread; never NULL. */
LE_API const char* le_a2x_last_error(void);

LE_EXTERN_C_END

#endif /* LE_LE_A2X_H_ */
