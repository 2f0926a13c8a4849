/* lwIP's socket API declared over the Windows socket headers.
 *
 * lwIP takes its socket types and constants from here (lwipopts.h sets
 * LWIP_SOCKET_EXTERNAL_HEADERS), as Debian's build takes them from the POSIX
 * headers: struct sockaddr_in6, struct pollfd, AF_INET6, SOL_SOCKET, SO_ERROR,
 * IPPROTO_TCP, TCP_NODELAY and POLLIN/POLLOUT are winsock's, so a file may
 * include <lwip/sockets.h> and <winsock2.h> in either order. What Windows has
 * no name for (the POSIX message structures, fcntl's flags, MSG_DONTWAIT,
 * SHUT_RDWR, ...) is defined here, with values no winsock name uses.
 *
 * Mind that struct pollfd's fd is a SOCKET (an unsigned 64-bit number) on
 * Windows: an lwIP descriptor goes in as static_cast<SOCKET>(fd), and a
 * negative fd is not skipped by lwip_poll() but reported POLLNVAL. */
#ifndef YOLVARA_LWIP_WINSOCK_SOCKETS_H
#define YOLVARA_LWIP_WINSOCK_SOCKETS_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/types.h>

#include LWIP_SOCKET_EXTERNAL_HEADER_INET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Windows' socket addresses carry no length member */
#define HAVE_SA_LEN 0
#define IP4ADDR_SOCKADDR_SET_LEN(sin)
#define IP6ADDR_SOCKADDR_SET_LEN(sin6)
#define IPADDR_SOCKADDR_GET_LEN(addr)                                    \
  ((addr)->sa.sa_family == AF_INET ? sizeof(struct sockaddr_in)          \
                                   : ((addr)->sa.sa_family == AF_INET6   \
                                          ? sizeof(struct sockaddr_in6)  \
                                          : 0))
#define SIN_ZERO_LEN sizeof(((struct sockaddr_in *)0)->sin_zero)

/* Scatter/gather and control messages, as POSIX defines them */
#define IOV_MAX 0xFFFF

struct iovec {
  void *iov_base;
  size_t iov_len;
};

struct msghdr {
  void *msg_name;
  socklen_t msg_namelen;
  struct iovec *msg_iov;
  int msg_iovlen;
  void *msg_control;
  socklen_t msg_controllen;
  int msg_flags;
};

struct cmsghdr {
  socklen_t cmsg_len;
  int cmsg_level;
  int cmsg_type;
};

/* POSIX's control-message macros, for lwIP's own sockets.c only: elsewhere
 * CMSG_DATA is <wincrypt.h>'s constant (windows.h includes it). */
#ifdef LWIP_WINDOWS_PORT_BUILD
#undef CMSG_DATA
#define LWIP_CMSG_ALIGN(size) (((size) + sizeof(long) - 1U) & ~(sizeof(long) - 1U))
#define CMSG_FIRSTHDR(mhdr)                                        \
  ((mhdr)->msg_controllen >= sizeof(struct cmsghdr)                \
       ? (struct cmsghdr *)(mhdr)->msg_control                     \
       : (struct cmsghdr *)NULL)
#define CMSG_NXTHDR(mhdr, cmsg)                                                          \
  (((cmsg) == NULL)                                                                      \
       ? CMSG_FIRSTHDR(mhdr)                                                             \
       : (((u8_t *)(cmsg) + LWIP_CMSG_ALIGN((cmsg)->cmsg_len) +                          \
               LWIP_CMSG_ALIGN(sizeof(struct cmsghdr)) >                                 \
           (u8_t *)((mhdr)->msg_control) + (mhdr)->msg_controllen)                       \
              ? (struct cmsghdr *)NULL                                                   \
              : (struct cmsghdr *)((void *)((u8_t *)(cmsg) +                             \
                                            LWIP_CMSG_ALIGN((cmsg)->cmsg_len)))))
#define CMSG_DATA(cmsg) ((void *)((u8_t *)(cmsg) + LWIP_CMSG_ALIGN(sizeof(struct cmsghdr))))
#define CMSG_SPACE(length) (LWIP_CMSG_ALIGN(sizeof(struct cmsghdr)) + LWIP_CMSG_ALIGN(length))
#define CMSG_LEN(length) (LWIP_CMSG_ALIGN(sizeof(struct cmsghdr)) + (length))
#endif

/* Receive flags that only <mswsock.h> defines (the same definitions) */
#ifndef MSG_TRUNC
#define MSG_TRUNC 0x0100
#endif
#ifndef MSG_CTRUNC
#define MSG_CTRUNC 0x0200
#endif

/* SO_BINDTODEVICE names an lwIP interface */
#ifndef IFNAMSIZ
#define IFNAMSIZ 16
#endif
struct ifreq {
  char ifr_name[IFNAMSIZ];
};

typedef unsigned long nfds_t;

/* Flags that winsock lacks: values apart from every MSG_* of winsock */
#ifndef MSG_DONTWAIT
#define MSG_DONTWAIT 0x10000
#endif
#ifndef MSG_MORE
#define MSG_MORE 0x20000
#endif
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0x40000
#endif

/* lwip_fcntl(): the access modes are the C library's (<fcntl.h>, the same
 * numbers as glibc's); O_NONBLOCK must differ from all of them */
#ifndef F_GETFL
#define F_GETFL 3
#endif
#ifndef F_SETFL
#define F_SETFL 4
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x800
#endif
#ifndef O_NDELAY
#define O_NDELAY O_NONBLOCK
#endif

/* lwip_shutdown(): the same numbers as SD_RECEIVE, SD_SEND and SD_BOTH */
#ifndef SHUT_RD
#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2
#endif

#ifndef IPPROTO_UDPLITE
#define IPPROTO_UDPLITE 136
#endif
#if LWIP_UDP && LWIP_UDPLITE
#define UDPLITE_SEND_CSCOV 0x01 /* sender checksum coverage */
#define UDPLITE_RECV_CSCOV 0x02 /* minimal receiver checksum coverage */
#endif

#ifndef SO_NO_CHECK
#define SO_NO_CHECK 0xFF
#endif
#ifndef SO_BINDTODEVICE
#define SO_BINDTODEVICE 0xFE
#endif
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 0xFF
#endif
#ifndef TCP_KEEPIDLE
#define TCP_KEEPIDLE 0xFE
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 0xFD
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 0xFC
#endif

void lwip_socket_thread_init(void);
void lwip_socket_thread_cleanup(void);

int lwip_accept(int s, struct sockaddr *addr, socklen_t *addrlen);
int lwip_bind(int s, const struct sockaddr *name, socklen_t namelen);
int lwip_shutdown(int s, int how);
int lwip_getpeername(int s, struct sockaddr *name, socklen_t *namelen);
int lwip_getsockname(int s, struct sockaddr *name, socklen_t *namelen);
int lwip_getsockopt(int s, int level, int optname, void *optval, socklen_t *optlen);
int lwip_setsockopt(int s, int level, int optname, const void *optval, socklen_t optlen);
int lwip_close(int s);
int lwip_connect(int s, const struct sockaddr *name, socklen_t namelen);
int lwip_listen(int s, int backlog);
ssize_t lwip_recv(int s, void *mem, size_t len, int flags);
ssize_t lwip_read(int s, void *mem, size_t len);
ssize_t lwip_readv(int s, const struct iovec *iov, int iovcnt);
ssize_t lwip_recvfrom(int s, void *mem, size_t len, int flags, struct sockaddr *from,
                      socklen_t *fromlen);
ssize_t lwip_recvmsg(int s, struct msghdr *message, int flags);
ssize_t lwip_send(int s, const void *dataptr, size_t size, int flags);
ssize_t lwip_sendmsg(int s, const struct msghdr *message, int flags);
ssize_t lwip_sendto(int s, const void *dataptr, size_t size, int flags, const struct sockaddr *to,
                    socklen_t tolen);
int lwip_socket(int domain, int type, int protocol);
ssize_t lwip_write(int s, const void *dataptr, size_t size);
ssize_t lwip_writev(int s, const struct iovec *iov, int iovcnt);
#if LWIP_SOCKET_POLL
int lwip_poll(struct pollfd *fds, nfds_t nfds, int timeout);
#endif
int lwip_ioctl(int s, long cmd, void *argp);
int lwip_fcntl(int s, int cmd, int val);
const char *lwip_inet_ntop(int af, const void *src, char *dst, socklen_t size);
int lwip_inet_pton(int af, const char *src, void *dst);

#ifdef __cplusplus
}
#endif

#endif /* YOLVARA_LWIP_WINSOCK_SOCKETS_H */
