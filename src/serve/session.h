// One connection of the viewer: HTTP/1.1 with keep-alive, requests answered one
// after another.
//
// Requests: headers up to 16 KiB and a body up to 64 KiB; a request the parser
// refuses is answered once with 431 (headers too large), 413 (body too large)
// or 400 (anything else), a plain-text body of the reason phrase, and the
// connection is closed. A version other than HTTP/1.0 or 1.1 (the HTTP/2
// preface among them) gets 505 and the connection closes. HEAD answers carry
// no body. Whether the connection's local address is a loopback one goes into
// each request (`Request::on_loopback`; unknown counts as loopback).
//
// Threads: the socket work runs on the listener's socket threads; the handler
// runs on its blocking pool, and so do the reads of a streamed (audio) body, in
// pieces of 256 KiB. A streamed file that yields fewer bytes than the headers
// announced (it shrank while being sent) drops the connection (reset) rather
// than end the body early as if complete.
//
// Idle connections: a connection is closed when a whole request has not arrived
// within the listener's idle timeout of the session starting to wait for it (a
// client that connects and sends nothing, half a request, or nothing after a
// keep-alive answer), or when, while a response is sent, the client acknowledges
// no byte of it for that long (checked when the timer runs out, so a connection
// that stops reading goes after one to two timeouts).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace lumra::serve {

class Listener;

// Serves `socket` until the client or an error ends it. The session keeps
// itself alive and counts itself in `listener.connections()` while it exists;
// `listener` must outlive the socket threads that run it.
void start_session(boost::asio::ip::tcp::socket socket, Listener& listener);

}  // namespace lumra::serve
