/* lwIP options of the Windows build: the same features as Debian's liblwip
 * (its lwipopts.h), which the Linux build links, so the tunnel code sees one
 * stack on both. Only the socket headers differ: lwIP's socket API is declared
 * over the Windows socket headers, so <lwip/sockets.h> and <winsock2.h> can be
 * included in one file (see arch/winsock_sockets.h). */
#ifndef YOLVARA_LWIPOPTS_H
#define YOLVARA_LWIPOPTS_H

/* An OS is present */
#define NO_SYS 0

/* Sockets API config: only the lwip_* names, never the plain socket names */
#define LWIP_COMPAT_SOCKETS 0
#define LWIP_SOCKET_OFFSET 1
#define LWIP_POLL 1
#define LWIP_SOCKET_OPEN_COUNT 1
#define LWIP_SOCKET_SELECT 0

/* Socket types and constants from the Windows socket headers */
#define LWIP_SOCKET_EXTERNAL_HEADERS 1
#define LWIP_SOCKET_EXTERNAL_HEADER_SOCKETS_H "arch/winsock_sockets.h"
#define LWIP_SOCKET_EXTERNAL_HEADER_INET_H "arch/winsock_inet.h"

/* The C library's malloc()/free() */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_USE_POOLS 0

/* Only send complete packets to the device */
#define LWIP_NETIF_TX_SINGLE_PBUF 1

/* Randomize local ports */
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define ARP_QUEUEING 1
#define ARP_QUEUE_LEN 10

/* Loopback on, without lwIP's own loopback interface */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0

/* IPv4 */
#define IP_FORWARD 1

/* SLAAC support and other IPv6 */
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_FORWARD 1
#define MEMP_NUM_MLD6_GROUP 16
#define LWIP_IPV6_NUM_ADDRESSES 6

/* TCP tuning */
#define TCP_MSS 1460
#define TCP_WND 0xFFFF
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 0x1
#define TCP_SND_BUF TCP_WND

/* Throughput */
#define LWIP_CHECKSUM_ON_COPY 1

/* No statistics */
#define LWIP_STATS 0
#define LWIP_STATS_DISPLAY 0

/* Every socket operation */
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_RCVBUF 1
#define LWIP_SO_LINGER 1
#define SO_REUSE 1
#define LWIP_MULTICAST_TX_OPTIONS 1

/* Modules */
#define LWIP_ARP 1
#define LWIP_ETHERNET 1
#define LWIP_IPV4 1
#define LWIP_ICMP 1
#define LWIP_IGMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_UDPLITE 1
#define LWIP_TCP 1
#define LWIP_IPV6 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 1

/* An error in a call does not abort the whole stack */
#define LWIP_NOASSERT_ON_ERROR 1

/* Threads: callers take the core lock instead of posting to the tcpip thread */
#define LWIP_TCPIP_CORE_LOCKING 1

#define MEM_ALIGNMENT 8

/* The core lock and its check (arch/sys_arch.c). Declared with C linkage here,
 * unlike Debian's, so C++ files may include lwIP's headers with or without an
 * extern "C" block around them. */
#if !NO_SYS
#ifdef __cplusplus
extern "C" {
#endif
void sys_check_core_locking(void);
void sys_mark_tcpip_thread(void);
void sys_lock_tcpip_core(void);
void sys_unlock_tcpip_core(void);
#ifdef __cplusplus
}
#endif
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()
#if LWIP_TCPIP_CORE_LOCKING
#define LOCK_TCPIP_CORE() sys_lock_tcpip_core()
#define UNLOCK_TCPIP_CORE() sys_unlock_tcpip_core()
#endif
#endif

#endif /* YOLVARA_LWIPOPTS_H */
