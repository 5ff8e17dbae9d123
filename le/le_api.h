/* le_core: the export macro shared by every public header. */
#ifndef LE_API_H_
#define LE_API_H_

#if defined(__GNUC__) || defined(__clang__)
#define LE_API __attribute__((visibility("default")))
#else
#define LE_API
#endif

#ifdef __cplusplus
#define LE_EXTERN_C_BEGIN extern "C" {
#define LE_EXTERN_C_END }
#else
#define LE_EXTERN_C_BEGIN
#define LE_EXTERN_C_END
#endif

#endif /* LE_API_H_ */
