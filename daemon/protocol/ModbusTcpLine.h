// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_TCP_LINE_H
#define TARNLINKD_MODBUS_TCP_LINE_H

// The line to a Modbus TCP server (modbus-tcp://): it takes the RTU frame
// the framers make for a serial line and hands back the answer in RTU form,
// so that the framers and their answer checks stay as they are.
//
// DESIGN
// - Each request goes out as MBAP (the frame without its CRC, under a
//   header) with a transaction id of the line's own, one more each time.
// - The device's stream is cut into frames by their MBAP length field.
//   Only a frame with the request's transaction id, come after the request
//   was written, is its answer; it goes back as an RTU frame with a CRC
//   computed here, and the framer judges unit, function and content as on
//   a serial line. Every other frame is a late answer to an earlier request
//   or came unasked: read away and counted as late bytes. Before each
//   write, every whole frame already come is read away, whatever its id.
// - The stream must not lose its place. Part of a frame left at the timeout
//   (a frame whose length claims more than it carries, or one cut off)
//   would take the next answers for its rest: it is dropped, counted as
//   late bytes, and the connection is made again (Connection::Renew). Part
//   of an unasked frame before a write is dropped the same way, and the
//   request goes out on the new connection (SendAgain).
// - An end of file or a reset before any byte after the write is the
//   device's idle close crossing the request: SendAgain, not a loss.
// - Unit 0 is a unit: TCP has no broadcast, so every request waits for its
//   answer. No inter-frame silence, no turnaround, no late window: the
//   transaction ids tell answers apart.
// - The timeout counts from the write; an answer under way at the timeout
//   gets one gap after its last byte.
// - Bytes that are no MBAP frame (a protocol id other than 0, a length
//   out of range) leave no way to find the next frame: the line is lost,
//   and the daemon connects again.
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex), the same that guards the device.

#include <cstdint>
#include <string>

#include "line/Device.h"
#include "line/Line.h"

// What the first frame of the device's stream is, for a request under
// `transaction`: not all there yet, the answer, an answer to an earlier
// request, or no MBAP frame at all. On Ours and Stale, *length is its
// length on the wire.
enum class UpstreamFrame { Incomplete, Ours, Stale, Garbled };
UpstreamFrame ScanUpstream(const unsigned char* bytes, int available, uint16_t transaction, int* length);
// The MBAP request for an RTU frame (its CRC dropped) under `transaction`;
// returns its length. `out` holds rtuLength + 4 bytes.
int RtuToMbapRequest(uint16_t transaction, const unsigned char* rtu, int rtuLength, unsigned char* out);

class ModbusTcpLine : public Line {
public:
    struct Timing {
        int timeoutMs = 1000;
        int gapMs = 20;
    };

    // `device` must outlive the line.
    ModbusTcpLine(Device* device, Timing timing);

    Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                     int* answerLength, uint64_t* lateBytes, std::string* error) override;
    // Nothing to drain: a late answer carries an old transaction id.
    void MarkDirty() override {}
    void Reset() override;
    Connection AfterExchange() const override { return connection_; }
    bool HasBroadcast() const override { return false; }

private:
    using Wait = DeviceWait;
    Wait WaitFor(short events, int64_t deadlineNs) { return WaitOnDevice(DeviceFd(), events, deadlineNs); }
    int DeviceFd() const;
    // Reads what the device has sent into the buffer; `block` waits for it
    // until `deadlineNs`.
    Wait Receive(bool block, int64_t deadlineNs, std::string* error);
    // Drops the complete frames at the buffer's start that are not the
    // answer to `transaction_` (`whateverTheId`: every complete frame); then
    // what the first frame is (never Stale), with the answer's length in
    // *length.
    UpstreamFrame DropStale(bool whateverTheId, uint64_t* lateBytes, int* length);
    void Consume(int count);
    // Counts what is buffered as late bytes and drops it.
    void DropBuffered(uint64_t* lateBytes);
    // Lost, with SendAgain if the device closed the connection and
    // `beforeAnswer` (no byte came since the write).
    Outcome Lose(bool beforeAnswer, uint64_t* lateBytes);

    static constexpr int kBuffer = 1024;  // more than two of the longest frames (260 bytes)

    Device* const device_;  // set by the constructor
    const Timing timing_;   // set by the constructor
    uint16_t transaction_;  // the id of the request last sent
    unsigned char buffer_[kBuffer];
    int buffered_;            // bytes from the device not yet taken
    int64_t lastByteNs_;      // when the last byte came
    int receivedSinceWrite_;  // bytes read since the request was written
    bool closed_;             // the last read found the device's end closed (end of file, reset)
    Connection connection_;   // what the last exchange leaves the connection needing
};

#endif
