// SPDX-License-Identifier: MIT
#ifndef TARNLINK_REQUEST_FRAMING_H
#define TARNLINK_REQUEST_FRAMING_H

// A host's rule for where one request ends in a client's byte stream, and
// the largest answer its handler writes.
//
// Without a rule (the default) each receive of 1..1024 bytes is one request.
// With one, the bytes of each client accumulate (at most 1024 of them), and
// the rule is asked after every receive, again and again while it finds a
// complete request at the front; each complete request is queued on its own,
// gets its own turn at the handler and its own answer. A partial request that
// gets no further byte for partialTimeoutMs is dropped.

// What the rule says of the bytes held so far for one client.
struct RequestSplit {
    enum Kind {
        Complete,  // the first `length` bytes (1..available) are one request
        NeedMore,  // the bytes so far are the start of a request
        Discard,   // the first `length` bytes (1..available) are no request: dropped, then asked again
        Close,     // no request can follow: the client ends as a disconnect does
    };
    Kind kind;
    int length;  // Complete, Discard; ignored otherwise
};

struct RequestFraming {
    // Null: no rule. Called on the client's receive thread with no lock held,
    // for several clients at once: it must not keep state of its own. `bytes`
    // holds `available` bytes (1..1024). A Complete or Discard length
    // outside 1..available, or NeedMore with 1024 bytes held, ends the
    // client (a rule that can never be met).
    RequestSplit (*requestLength)(const unsigned char* bytes, int available, void* context) = nullptr;
    // Handed to requestLength and partialDropped; owned by the host, which
    // keeps it valid while the listener lives.
    void* context = nullptr;
    // A partial request that gets no further byte for this long is dropped
    // (logged at debug). 0 or less: never dropped.
    int partialTimeoutMs = 1000;
    // Told of each dropped partial request and its size, so that the host
    // can count them; may be null. Same thread and lock state as the rule.
    void (*partialDropped)(int bytes, void* context) = nullptr;
    // The size of the response buffer HandleRequest gets, and so the largest
    // answer it may report: 255 (the default) to 1024; values outside are
    // taken as the nearer bound. Applies with or without a rule.
    int maxResponseLength = 255;
};

#endif
