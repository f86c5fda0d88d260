#pragma once
// Ports the device's own services listen on, which no live or archive stream
// may take.

// True for the FastCGI port of the web gateway and the other fixed ports of
// the system's services.
bool IsSystemPort(long long port);
