// Network information of the controller, the hexadecimal form of bytes and
// Base64.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libstrata/Cstylecode.h"
#include "libstrata/Cstylecode_internal.h"
#include "libstrata/memory.h"

namespace {

const char* const kInterface = "eth0";
const int kMacLength = 6;

enum class QueryResult { kOk, kNoSocket, kNoIoctl };

// One interface request on a short-lived datagram socket, closed on every path.
QueryResult query_interface(const char* interfaceName, unsigned long request, ifreq* answer) {
  memset(answer, 0, sizeof *answer);
  int descriptor = socket(AF_INET, SOCK_DGRAM, 0);
  if (descriptor < 0) return QueryResult::kNoSocket;
  answer->ifr_addr.sa_family = AF_INET;
  strncpy(answer->ifr_name, interfaceName, IFNAMSIZ - 1);
  int result = ioctl(descriptor, request, answer);
  close(descriptor);
  return result < 0 ? QueryResult::kNoIoctl : QueryResult::kOk;
}

char* failure_text(const char* prefix, QueryResult result, const char* interfaceName) {
  if (result == QueryResult::kNoSocket) return xstrcat(prefix, "socket function fail");
  char* text = xstrcat(prefix, "ioctl function fail for interface ");
  return zstrcat(text, const_cast<char*>(interfaceName), 1, 0);
}

}  // namespace

int strata_getlocalip_of(const char* interfaceName, char** text) {
  ifreq answer;
  QueryResult result = query_interface(interfaceName, SIOCGIFADDR, &answer);
  if (result != QueryResult::kOk) {
    *text = failure_text("No IP: ", result, interfaceName);
    return -1;
  }
  const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(&answer.ifr_addr);
  *text = static_cast<char*>(xmalloc(INET_ADDRSTRLEN));
  inet_ntop(AF_INET, &address->sin_addr, *text, INET_ADDRSTRLEN);
  return 0;
}

int strata_getlocalmac_of(const char* interfaceName, char** text) {
  ifreq answer;
  QueryResult result = query_interface(interfaceName, SIOCGIFHWADDR, &answer);
  if (result != QueryResult::kOk) {
    *text = failure_text("No MAC: ", result, interfaceName);
    error("Cstylecode->getlocalmac error: %s", *text);
    return -1;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(answer.ifr_hwaddr.sa_data);
  *text = static_cast<char*>(xmalloc(3 * kMacLength));
  snprintf(*text, 3 * kMacLength, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
           bytes[3], bytes[4], bytes[5]);
  return 0;
}

int strata_getlocalrawmac_of(const char* interfaceName, unsigned char** bytes) {
  ifreq answer;
  QueryResult result = query_interface(interfaceName, SIOCGIFHWADDR, &answer);
  if (result != QueryResult::kOk) {
    char* text = failure_text("No MAC: ", result, interfaceName);
    error("Cstylecode->getlocalmac error: %s", text);
    xfree(text);
    if (result == QueryResult::kNoIoctl) *bytes = nullptr;
    return -1;
  }
  *bytes = zarrcpy(reinterpret_cast<unsigned char*>(answer.ifr_hwaddr.sa_data), kMacLength, 0);
  return 0;
}

// The interfaces' IPv4 addresses are read with getifaddrs rather than with
// the interface requests above: an interface may hold more than one IPv4
// address, and such a request sees only its first.

int strata_interface_netmask(uint32_t address, uint32_t* netmask) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return -1;
  int result = -1;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) {
      *netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
      result = 0;
      break;
    }
  }
  freeifaddrs(interfaces);
  return result;
}

int strata_is_own_address(uint32_t address) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return -1;
  int result = 0;
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address) {
      result = 1;
      break;
    }
  }
  freeifaddrs(interfaces);
  return result;
}

int getlocalip(char** text) {
  return strata_getlocalip_of(kInterface, text);
}

int getlocalmac(char** text) {
  return strata_getlocalmac_of(kInterface, text);
}

int getlocalrawmac(unsigned char** bytes) {
  return strata_getlocalrawmac_of(kInterface, bytes);
}

char* convert_bytearraytohexstring(unsigned char count, const unsigned char* bytes) {
  if (bytes == nullptr) return nullptr;
  int n = count == 0 ? 1 : count;
  char* text = static_cast<char*>(xmalloc(2 * n + 1));
  for (int i = 0; i < n; ++i) snprintf(text + 2 * i, 3, "%02X", bytes[i]);
  return text;
}

int base64_encode(const char* text, char** encoded) {
  size_t length = text ? strlen(text) : 0;
  return base64_encode_bytes(reinterpret_cast<const unsigned char*>(text),
                             static_cast<int>(length), encoded);
}

int base64_encode_bytes(const unsigned char* bytes, int count, char** encoded) {
  if (bytes == nullptr || count < 0) count = 0;
  // EVP_EncodeBlock writes no line breaks and terminates the text itself.
  *encoded = static_cast<char*>(xmalloc(4 * ((count + 2) / 3) + 1));
  if (count > 0) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(*encoded), bytes, count);
  return 0;
}
