/*
 * Supplies the two fixed texts of the command line, the help and the version. Both functions only
 * return a string and leave the printing to their caller. The help describes behaviour that is
 * implemented elsewhere, so a change to an option, a default or an exit status needs the same
 * change here.
 */
#include "cli/Help.h"

#include "tavrel/Version.h"

namespace tavrel::probe {

// The exit statuses listed at the end are the numbers of the ExitStatus enum in cli/ExitStatus.h,
// written out by hand. Nothing ties the two together at compile time, so a status added or
// renumbered there must be edited here as well.
std::string HelpText()
{
    // A raw string: line breaks and spaces appear exactly as typed, so the columns are aligned by
    // hand and with spaces. The text starts straight after the opening parenthesis to avoid an
    // empty first line, and it must not contain a closing parenthesis followed by a double quote,
    // which would end the literal.
    return R"(Usage: tavrel-probe [options] HOST PORT
Connect to HOST PORT, optionally through a proxy and with TLS, and copy what the
server sends to standard output until it closes the connection.

Proxy:
  -x, --proxy URL         socks4://, socks4a://, socks5://, socks5h:// (names
                          resolved by the proxy) or http://, with an optional
                          user:password@ (percent-encoded) and :port
                          (default 1080 for SOCKS, 8080 for HTTP)
  -U, --proxy-user U:P    credentials (instead of the URL's); with U alone the
                          password is asked for on the terminal
TLS:
      --tls               TLS on top of the chain
      --cacert FILE       trust the CA certificates in FILE (PEM)
      --capath DIR        trust the CA certificates in DIR (hashed names)
      --no-system-ca      leave out the system's CA store (trusted by default)
      --pin sha256//FINGERPRINT
                          accept exactly the certificate with this SHA-256
                          fingerprint (64 hex digits or base64), no other
  -k, --insecure          accept any certificate
      --sni NAME          server name to send and check (default: HOST)
      --no-sni            send no server name
Time:
      --connect-timeout S the whole chain: look-up, connect, proxy and TLS
                          handshakes (seconds, decimals allowed; 0: none)
  -m, --max-time S        the whole run
Output:
  -v, --verbose           every status line, as the desktop client words
                          them, on standard error
      --json              one JSON object per event on standard error
                          (time, event, stage, layer, code, text)
Data:
  -i, --interactive       copy standard input to the connection as well, until
                          either side closes (end of input shuts down sending)
      --first-block       print the first block received (at most 4096 bytes)
                          and close, as the desktop client does
  -h, --help              this text
      --version           the version

A certificate that cannot be verified is put to the user on the terminal
(yes, no, or always: remembered in ~/.config/tavrel/known-certificates, shared
with the desktop client); without a terminal it is refused.

Exit status:
   0  success
   2  usage: bad options or arguments
   5  the proxy's host name could not be resolved
   6  the host name could not be resolved
   7  could not connect to the host or the proxy
  23  standard output could not be written
  26  standard input could not be read
  28  timed out (--connect-timeout or --max-time)
  35  the TLS handshake failed
  52  --first-block: the server closed without sending anything
  56  the connection failed after it was set up
  60  the certificate was not trusted (or refused at the terminal)
  97  the proxy handshake failed (its reason on standard error)
)";
}

// Program and library share one version macro, so the two numbers are always equal: 1.2.3 would
// give "tavrel-probe 1.2.3 (Tavrel 1.2.3)" and a newline.
std::string VersionText()
{
    return std::string("tavrel-probe ") + TAVREL_VERSION_STRING + " (Tavrel " +
           TAVREL_VERSION_STRING + ")\n";
}

}  // namespace tavrel::probe
