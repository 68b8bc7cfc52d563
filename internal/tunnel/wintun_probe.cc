// Test program for the installed-file checks of openWindowsTUN, which look at
// the running executable and the "wintun.dll" beside it: the tests copy this
// program into folders of their making and run it there.
//
//   wintun_probe <adapter name>
//
// Opens the adapter in a network namespace of its own. Prints "opened <kernel
// name>" and exits 0, or prints the error and, on a second line, the number of
// interfaces in the namespace afterwards, and exits 1 (2 on a usage or set-up
// failure).
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "internal/netif/netlink.h"
#include "internal/tunnel/wintun.h"

int main(int argc, char** argv) {
  using namespace tarnvex;
  if (argc != 2) {
    std::cout << "usage: wintun_probe <adapter name>\n";
    return 2;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::cout << "cannot create a network namespace: " << std::strerror(errno) << "\n";
    return 2;
  }
  auto dev = vpn::openWindowsTUN(argv[1]);
  if (dev) {
    std::cout << "opened " << (*dev)->KernelName() << "\n";
    return 0;
  }
  std::cout << dev.error().Message() << "\n";
  auto nl = netif::Netlink::Open();
  auto links = nl ? nl->Links() : Result<std::vector<netif::Link>>(errors::Fail(nl.error()));
  if (!links) {
    std::cout << "list interfaces: " << links.error().Message() << "\n";
    return 2;
  }
  std::cout << links->size() << "\n";
  return 1;
}
