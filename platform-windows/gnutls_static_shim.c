/* gnutls.h declares its allocator variables dllimport on Windows, so code calling gnutls_free()
 * references __imp_gnutls_free, which only a DLL's import library would define. With the static
 * GnuTLS of the windows build these pointers stand in for it. Deliberately does not include
 * gnutls.h, whose declarations of the same names disagree. */
typedef void *cv_gnutls_any;
extern cv_gnutls_any gnutls_free, gnutls_malloc, gnutls_realloc, gnutls_calloc, gnutls_strdup;
cv_gnutls_any *__imp_gnutls_free = &gnutls_free;
cv_gnutls_any *__imp_gnutls_malloc = &gnutls_malloc;
cv_gnutls_any *__imp_gnutls_realloc = &gnutls_realloc;
cv_gnutls_any *__imp_gnutls_calloc = &gnutls_calloc;
cv_gnutls_any *__imp_gnutls_strdup = &gnutls_strdup;
