/* lwIP's address conversions over the Windows socket headers' in_addr and
 * in6_addr (whose bytes, unlike glibc's, have no 32-bit view). */
#ifndef YOLVARA_LWIP_WINSOCK_INET_H
#define YOLVARA_LWIP_WINSOCK_INET_H

#include <winsock2.h>
#include <ws2tcpip.h>
#include <string.h>

#if LWIP_IPV4
#define inet_addr_from_ip4addr(target_inaddr, source_ipaddr) \
  ((target_inaddr)->s_addr = ip4_addr_get_u32(source_ipaddr))
#define inet_addr_to_ip4addr(target_ipaddr, source_inaddr) \
  (ip4_addr_set_u32(target_ipaddr, (source_inaddr)->s_addr))
#endif

#if LWIP_IPV6
#define inet6_addr_from_ip6addr(target_in6addr, source_ip6addr) \
  memcpy((target_in6addr)->s6_addr, (source_ip6addr)->addr, 16)
#define inet6_addr_to_ip6addr(target_ip6addr, source_in6addr)   \
  do {                                                          \
    memcpy((target_ip6addr)->addr, (source_in6addr)->s6_addr, 16); \
    ip6_addr_clear_zone(target_ip6addr);                        \
  } while (0)
#endif

#endif /* YOLVARA_LWIP_WINSOCK_INET_H */
