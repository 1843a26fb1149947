// A field that another thread writes under the owner's mutex, read under it.
#pragma once

#include <pthread.h>

template <typename T>
T read_locked(pthread_mutex_t* mutex, const T& field) {
  pthread_mutex_lock(mutex);
  T value = field;
  pthread_mutex_unlock(mutex);
  return value;
}
