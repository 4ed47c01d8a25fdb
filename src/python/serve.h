// `serve(dir, *, port=7878, open=False, audio=None)`: the viewer from Python.
//
// The server runs on a thread of its own (its own socket threads and blocking
// pool) and never takes the interpreter lock. The caller sleeps in 100 ms steps
// with the lock released and runs the host's signal handlers between steps, so
// Ctrl-C stops the server and surfaces as KeyboardInterrupt; the server thread is
// joined (listener closed, threads ended) before `serve` returns or raises.
#pragma once

#include <Python.h>

namespace lumra::py {

inline constexpr char kServeDoc[] =
    "serve(dir, *, port=7878, open=False, audio=None)\n--\n\n"
    "Serves a browser viewer for the TextGrids and audio under `dir` on http://127.0.0.1:port.\n\n"
    "Blocks until interrupted: Ctrl-C raises KeyboardInterrupt in the calling thread and shuts the "
    "server down. The server runs on its own threads in the background, so it never touches the "
    "interpreter lock and other Python threads keep running.";

PyObject* serve(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace lumra::py
