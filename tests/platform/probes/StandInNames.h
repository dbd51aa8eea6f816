// Included by the header checks after the stand-in headers and before any system header: the
// names of namespace win have Winsock's values. No include guard: each check includes it once.
static_assert(win::AF_INET == 2);
static_assert(win::SOCK_STREAM == 1);
static_assert(win::INADDR_LOOPBACK == 0x7F000001u);
static_assert(win::INADDR_NONE == 0xFFFFFFFFu);
static_assert(win::FIONREAD == 0x4004667F);
static_assert(win::FIONBIO == static_cast<long>(0x8004667Eu));
static_assert(sizeof(win::sockaddr_in) == 16);
static_assert(win::AF_INET6 == 23);
static_assert(win::AF_UNSPEC == 0);
static_assert(win::INET6_ADDRSTRLEN == 65);
static_assert(sizeof(win::sockaddr_in6) == 28);
static_assert(sizeof(win::sockaddr_storage) == 128);
inline win::SOCKET StandInSocket()
{
    return win::socket(win::AF_INET, win::SOCK_STREAM, 0);
}
inline std::uint16_t StandInByteOrder(std::uint16_t v)
{
    return win::htons(v);
}
