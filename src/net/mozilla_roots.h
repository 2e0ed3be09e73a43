#pragma once
// The built-in trust anchors: the Mozilla root set of Debian's ca-certificates
// package (/usr/share/ca-certificates/mozilla/*.crt), embedded when the program
// is built by cmake/EmbedMozillaRoots.cmake. Never the system store at run time.
//
// The texts are static data; any thread may read them.

#include <span>
#include <string_view>

namespace quorvane::net {

struct EmbeddedRoot {
    std::string_view file_name;  // e.g. "ISRG_Root_X1.crt"
    std::string_view pem;        // one PEM certificate
};

// All embedded roots, sorted by file name.
std::span<const EmbeddedRoot> mozilla_roots();

}  // namespace quorvane::net
