/*
 * Loads libcurl at run time and fills a table of its functions. Load calls Open once, runs curl's
 * global initialisation and keeps the outcome; Get then hands out the table. Code that calls Get
 * must come after a successful Load.
 */
#include "kube/curl_library.h"

#include <dlfcn.h>

#include <string>

namespace kl::kube::curl {
namespace {

// Fn is deduced from the table field, so the untyped address takes the signature declared in
// curl's header.
template <class Fn>
bool Resolve(void* handle, const char* name, Fn& fn) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return false;
  fn = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

Result<Library> Open(const char* soname) {
  // RTLD_NOW makes unresolved references fail here instead of at a later call; RTLD_LOCAL keeps
  // curl's symbols from serving libraries loaded afterwards.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(std::string("cannot load the HTTP client library ") + soname + ": " +
                (why != nullptr ? why : "unknown error"));
  }
  Library lib{};
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& fn) {
    // After the first missing name the remaining lookups are skipped, so the error reports that
    // one.
    if (missing == nullptr && !Resolve(handle, name, fn)) missing = name;
  };
  need("curl_global_init", lib.global_init);
  need("curl_easy_init", lib.easy_init);
  need("curl_easy_reset", lib.easy_reset);
  need("curl_easy_cleanup", lib.easy_cleanup);
  need("curl_easy_setopt", lib.easy_setopt);
  need("curl_easy_getinfo", lib.easy_getinfo);
  need("curl_easy_perform", lib.easy_perform);
  need("curl_easy_strerror", lib.easy_strerror);
  need("curl_slist_append", lib.slist_append);
  need("curl_slist_free_all", lib.slist_free_all);
  need("curl_multi_init", lib.multi_init);
  need("curl_multi_cleanup", lib.multi_cleanup);
  need("curl_multi_add_handle", lib.multi_add_handle);
  need("curl_multi_remove_handle", lib.multi_remove_handle);
  need("curl_multi_perform", lib.multi_perform);
  need("curl_multi_poll", lib.multi_poll);
  need("curl_multi_wakeup", lib.multi_wakeup);
  need("curl_multi_info_read", lib.multi_info_read);
  if (missing != nullptr) {
    ::dlclose(handle);
    return Fail(std::string("the HTTP client library ") + soname + " has no " + missing +
                " (libcurl 7.68 or later is needed)");
  }
  return lib;
}

Result<const Library*> Load() {
  // Initialisation of a function-local static is thread-safe and happens once, so a failure is
  // kept as well: later calls return the same error without trying again.
  static const Result<const Library*> result = []() -> Result<const Library*> {
    auto opened = Open(kSoname);
    if (!opened) return Fail(opened.error());
    // Static so that the pointer returned below stays valid for the rest of the process.
    static const Library lib = *opened;
    lib.global_init(CURL_GLOBAL_DEFAULT);
    return &lib;
  }();
  return result;
}

const Library& Get() { return *Load().value(); }

}  // namespace kl::kube::curl
