#pragma once

// Results of the entry points and of the group objects' operations.

#define PG_OK 0
#define PG_NOT_HANDLED (-1)
#define PG_UNCHANGED 1
#define PG_E_INVALIDARG ((int)0x80000003)
#define PG_E_FAIL ((int)0x80004005)
