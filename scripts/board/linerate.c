// SPDX-License-Identifier: MIT
// The bare line's rate, measured inside the emulated board: Modbus RTU
// reads of ten holding registers of unit 1, one after another, straight on
// a serial device (no daemon), for a number of seconds. Prints
// "answers N seconds S per_s R errors E". Built by scripts/board-test.sh with
// Debian's arm-linux-gnueabihf-gcc; it needs nothing but the C library.
//   linerate DEVICE SECONDS
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static uint16_t Crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads exactly LENGTH bytes, or fails after a second of silence.
static int ReadAll(int fd, uint8_t* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return -1;
        ssize_t n = read(fd, buffer + got, length - got);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: linerate DEVICE SECONDS\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "linerate: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);

    uint8_t request[8] = {1, 3, 0, 0, 0, 10, 0, 0};
    uint16_t crc = Crc16(request, 6);
    request[6] = crc & 0xFF;
    request[7] = crc >> 8;
    const double seconds = atof(argv[2]);
    long answers = 0, errors = 0;
    const double start = Now();
    while (Now() - start < seconds) {
        uint8_t answer[5 + 2 * 10];
        if (write(fd, request, sizeof request) != (ssize_t)sizeof request || ReadAll(fd, answer, sizeof answer) != 0 ||
            answer[0] != 1 || answer[1] != 3 ||
            Crc16(answer, sizeof answer - 2) !=
                (uint16_t)(answer[sizeof answer - 2] | answer[sizeof answer - 1] << 8)) {
            ++errors;
            usleep(100000);
            tcflush(fd, TCIOFLUSH);
            continue;
        }
        ++answers;
    }
    const double took = Now() - start;
    printf("answers %ld seconds %.2f per_s %.1f errors %ld\n", answers, took, answers / took, errors);
    return answers > 0 ? 0 : 1;
}
