// libparamgate as the CGI loads it: the host provides the configuration
// store, and the library shows nothing but its four entry points.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "pg_e2e_util.h"

namespace {

// Loads the library by hand, first without the configuration store and then with it, and reads one
// group through the entry points it looked up. The order matters: a store already loaded globally
// would let the first load succeed.
TEST(LibraryExports, OnlyTheEntryPointsAndTheStoreComesFromTheHost) {
  if (pgtest::UnderWrapper()) {
    GTEST_SKIP() << "the programs are another machine's build, run under a wrapper; this test process "
                    "cannot load that build's library (the paramgate host under the wrapper loads it)";
  }
  // Without the store in the process the library cannot be bound.
  void* alone = dlopen(PARAMGATE_LIB, RTLD_NOW | RTLD_LOCAL);
  if (alone != nullptr) dlclose(alone);
  EXPECT_EQ(alone, nullptr);
  // Stays empty if the load succeeded, so the search for the store's prefix then fails as well.
  std::string why = alone == nullptr ? dlerror() : "";
  EXPECT_NE(why.find("XmlMgr_"), std::string::npos) << why;

  // RTLD_GLOBAL lets the next dlopen bind its undefined symbols to the store; RTLD_LOCAL would
  // hide them.
  void* store = dlopen(XMLMGR_LIB, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(store, nullptr) << dlerror();
  void* lib = dlopen(PARAMGATE_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();

  using Create = int (*)(void**, const char*);
  using Get = int (*)(void*, std::string&);
  using Delete = void (*)(void**);
  // The mangled name encodes parameters, not the return type: 16 is the length of
  // ParamGate_Create, PPv is void**, PKc is const char*. A changed parameter makes the lookup
  // null; a changed return type goes unnoticed here.
  auto create = reinterpret_cast<Create>(dlsym(lib, "_Z16ParamGate_CreatePPvPKc"));
  auto get = reinterpret_cast<Get>(
      dlsym(lib, "_Z13ParamGate_GetPvRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
  auto del = reinterpret_cast<Delete>(dlsym(lib, "_Z16ParamGate_DeletePPv"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(get, nullptr);
  ASSERT_NE(del, nullptr);
  EXPECT_NE(dlsym(lib, "_Z13ParamGate_SetPvPKc"), nullptr);
  for (const char* internal : {"_Z12IsSecretNameRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                               "_Z11LookupGroupRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
                               "_Z19NotifySystemManagercRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"}) {
    SCOPED_TRACE(internal);
    EXPECT_EQ(dlsym(lib, internal), nullptr);
  }

  pgtest::TempCameraRoot root;
  void* h = nullptr;
  ASSERT_EQ(create(&h, "Stream3"), 0);
  std::string out;
  EXPECT_EQ(get(h, out), 0);
  del(&h);
  EXPECT_NE(out.find("<Resolution>320x240</Resolution>"), std::string::npos) << out;
  // Closed before the store, whose symbols it is bound to.
  dlclose(lib);
  dlclose(store);
}

}  // namespace
