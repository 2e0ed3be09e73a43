#pragma once
// The Tipply alert feed client: one live WebSocket connection per relay, speaking
// Engine.IO v3 with Socket.IO inside (protocol/engineio3), kept alive with
// Engine.IO pings, connected to the receiver's namespace "/<receiver_id>", handing
// the payload of every "alert" and "donation" event of that namespace to the relay
// through its `AlertSender` as the frame that brings it is handled. The relay
// stores each alert there, before the session reads on (its row is written at
// once, or journaled by the write-behind list to be written later), and
// delivers it later from a backlog of its own, so a slow tips service never
// holds the feed up.
//
// The folder's door for the feed; one concept per header:
//   alert_sender.h     the hand-off of payloads from the feed to the relay
//   feed_session.h     one connection, from the connect to its end; the feed
//                      settings and test seams
//   feed_supervisor.h  sessions one after another, with back-off, for as long as
//                      the program runs
//
// Build time: the Asio/Beast WebSocket code is compiled in feed_session.cpp
// alone; these headers carry no Beast and of Asio only `awaitable`.

#include "clients/alert_sender.h"
#include "clients/feed_session.h"
#include "clients/feed_supervisor.h"
