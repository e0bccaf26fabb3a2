/*
 * Starts the server through server::Start and does nothing else.
 */
#include "server/server.h"

int main() { server::Start(); }
