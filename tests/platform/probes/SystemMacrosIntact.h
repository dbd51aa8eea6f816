// Included last by the header checks: whatever the system headers defined still means what it did
// after the stand-in headers. No include guard: each check includes it once.
#ifdef FIONREAD
static_assert(FIONREAD == 0x541B);
#endif
#ifdef FIONBIO
static_assert(FIONBIO == 0x5421);
#endif
#ifdef AF_INET
static_assert(AF_INET == 2);
#endif
#ifdef AF_INET6
static_assert(AF_INET6 == 10);
#endif
#ifdef INET6_ADDRSTRLEN
static_assert(INET6_ADDRSTRLEN == 46);
#endif
#ifdef s6_addr
inline unsigned char SystemFirstByte(const struct in6_addr& a)
{
    return a.s6_addr[0];
}
#endif
#ifdef INADDR_LOOPBACK
static_assert(INADDR_LOOPBACK == 0x7F000001);
#endif
#ifdef IPPROTO_TCP
static_assert(IPPROTO_TCP == 6);
#endif
#if defined(htons) || defined(_NETINET_IN_H)
inline unsigned short SystemByteOrder(unsigned short v)
{
    return htons(v);
}
#endif
