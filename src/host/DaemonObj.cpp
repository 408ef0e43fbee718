// SPDX-License-Identifier: MIT
#include "DaemonObj.h"

// Base behaviour for hosts to override: Connect() opens nothing, and requests go unanswered
// because *responseLength stays 0.
DaemonObj::DaemonObj() : deviceFd(-1), connected(false)
{
    pthread_mutex_init(&mutex, nullptr);
}

DaemonObj::~DaemonObj()
{
    pthread_mutex_destroy(&mutex);
}

bool DaemonObj::Connect()
{
    return IsConnected();
}

void DaemonObj::HandleRequest(unsigned char*, int, unsigned char*, int*) {}
