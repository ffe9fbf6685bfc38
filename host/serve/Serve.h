// `gateway serve`: the module served over HTTP by a pool of worker
// processes. The supervisor runs the HTTP server and hands each request to a
// free worker over a socket pair; each worker loads the module once.
#ifndef SHIFT_HOST_SERVE_SERVE_H_
#define SHIFT_HOST_SERVE_SERVE_H_

#include <string>

namespace shift::serve {

// The subcommand: argv[0] is "serve", the options follow. Returns the exit
// status of the program. It lives in the service module gateway-serve.so,
// whose C entry ShiftGatewayServe the gateway program calls.
int ServeMain(int argc, char** argv);

// A worker process: runs the requests that arrive on `fd` until the
// supervisor closes it.
int WorkerMain(int fd, const std::string& module);

}  // namespace shift::serve

#endif  // SHIFT_HOST_SERVE_SERVE_H_
