// The helper process's host: no virtual machine; upcalls become callback messages.
#include "CanonEdsjnilib.h"

void canon_host_find_vm() {}
