// The HTTP door on a client connection: reading the request, running its plan through the
// transfer engine, and writing the response.
#include "http/http.h"
