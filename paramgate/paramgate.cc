// Skeleton: no group is served yet.
#include "paramgate.h"

int ParamGate_Create(void** handle, const char* groups) {
  if (handle == nullptr || groups == nullptr || *handle != nullptr) return PG_E_INVALIDARG;
  return PG_NOT_HANDLED;
}

int ParamGate_Get(void* handle, std::string& /*out*/) {
  return handle == nullptr ? PG_E_INVALIDARG : PG_NOT_HANDLED;
}

int ParamGate_Set(void* handle, const char* xml) {
  return handle == nullptr || xml == nullptr ? PG_E_INVALIDARG : PG_NOT_HANDLED;
}

void ParamGate_Delete(void** /*handle*/) {}
