#pragma once

// Entry points of libparamgate, loaded by the web server's parameter CGI.

#include <string>

#define PG_OK 0
#define PG_NOT_HANDLED (-1)
#define PG_UNCHANGED 1
#define PG_E_INVALIDARG ((int)0x80000003)
#define PG_E_FAIL ((int)0x80004005)

int ParamGate_Create(void** handle, const char* groups);
int ParamGate_Get(void* handle, std::string& out);
int ParamGate_Set(void* handle, const char* xml);
void ParamGate_Delete(void** handle);
