// libcurl, opened when the first client is built rather than by the dynamic loader at program start.
// Its shared object brings some thirty more (TLS, Kerberos, LDAP, SSH, IDN...), and loading and
// relocating them was most of the start of a command that never talks to a cluster (`version`,
// `--help`, a flag error). The table holds the library's own functions, typed from its header.
#pragma once

#include <curl/curl.h>

#include "base/result.h"

namespace kl::kube::curl {

struct Library {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
};

// The shared object's name (its ABI has been 4 since 2006).
inline constexpr const char* kSoname = "libcurl.so.4";

// Opens `soname` and resolves every function of the table; the error names the library and the
// loader's reason. Each successful call keeps the library loaded for the life of the process.
Result<Library> Open(const char* soname);

// The process's table: opened (and curl_global_init run) on the first call, the outcome kept.
Result<const Library*> Load();

// The table, once Load() has succeeded (every client is built after it).
const Library& Get();

}  // namespace kl::kube::curl
