/* lwIP's compiler and platform definitions for Windows (mingw-w64). */
#ifndef YOLVARA_LWIP_ARCH_CC_H
#define YOLVARA_LWIP_ARCH_CC_H

#include <stdlib.h>
#include <sys/types.h>

#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#error "lwIP's poll uses struct pollfd of the Windows socket headers: _WIN32_WINNT must be 0x0600 (Vista) or later"
#endif

#define IPV6_FRAG_COPYHEADER 1

/* struct timeval comes from the Windows socket headers */
#define LWIP_TIMEVAL_PRIVATE 0

/* errno and its values are the C library's, as the callers' are */
#define LWIP_ERRNO_INCLUDE <errno.h>
#define LWIP_ERRNO_STDINCLUDE 1

/* htons() and friends are the socket headers' functions; lwIP's own stay
 * lwip_htons() and so on */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS

#define LWIP_RAND() ((u32_t)rand())

#ifdef LWIP_NOASSERT_ON_ERROR
#define LWIP_ERROR(message, expression, handler) \
  do {                                           \
    if (!(expression)) {                         \
      handler;                                   \
    }                                            \
  } while (0)
#endif

typedef unsigned int sys_prot_t;

#endif /* YOLVARA_LWIP_ARCH_CC_H */
