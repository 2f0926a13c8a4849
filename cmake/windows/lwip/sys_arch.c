/* lwIP's operating-system layer on Win32: semaphores, mutexes and mailboxes
 * on slim reader/writer locks and condition variables, threads from the C
 * runtime, the millisecond clock, the lightweight protection and the core
 * lock's check.
 *
 * Every object is allocated by its *_new and freed by its *_free; a *_new that
 * cannot allocate returns ERR_MEM and leaves the handle invalid. Waits are
 * measured on GetTickCount64(), so a wait's return counts the milliseconds it
 * took, as lwIP expects. */
#include "lwip/opt.h"

#include "lwip/err.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <process.h>
#include <stdatomic.h>
#include <stdlib.h>

/* A mailbox that lwIP creates with size 0 (its default for every mailbox)
 * holds this many messages; a post to a full mailbox waits. */
#define SYS_MBOX_DEFAULT_SIZE 128

struct sys_sem {
  SRWLOCK lock;
  CONDITION_VARIABLE signalled;
  unsigned count; /* guarded by lock */
};

struct sys_mutex {
  SRWLOCK lock;
};

struct sys_mbox {
  SRWLOCK lock;
  CONDITION_VARIABLE not_empty;
  CONDITION_VARIABLE not_full;
  void **slots;  /* a ring of `size` slots */
  size_t size;
  size_t first;  /* guarded by lock */
  size_t count;  /* guarded by lock */
};

/* The milliseconds left of a wait that began at `start` for `timeout_ms`
 * (0: no limit), or 0 when it is over. */
static DWORD remaining_ms(ULONGLONG start, u32_t timeout_ms) {
  ULONGLONG elapsed;
  if (timeout_ms == 0) {
    return INFINITE;
  }
  elapsed = GetTickCount64() - start;
  return elapsed >= timeout_ms ? 0 : (DWORD)(timeout_ms - elapsed);
}

static u32_t waited_ms(ULONGLONG start) {
  ULONGLONG elapsed = GetTickCount64() - start;
  /* SYS_ARCH_TIMEOUT is reserved for a wait that timed out */
  return elapsed >= SYS_ARCH_TIMEOUT ? SYS_ARCH_TIMEOUT - 1 : (u32_t)elapsed;
}

void sys_init(void) {}

u32_t sys_now(void) { return (u32_t)GetTickCount64(); }

u32_t sys_jiffies(void) { return (u32_t)GetTickCount64(); }

/* --- Semaphores ----------------------------------------------------------- */

err_t sys_sem_new(sys_sem_t *sem, u8_t count) {
  struct sys_sem *made = (struct sys_sem *)calloc(1, sizeof *made);
  if (made == NULL) {
    *sem = NULL;
    return ERR_MEM;
  }
  InitializeSRWLock(&made->lock);
  InitializeConditionVariable(&made->signalled);
  made->count = count;
  *sem = made;
  return ERR_OK;
}

void sys_sem_signal(sys_sem_t *sem) {
  struct sys_sem *s = *sem;
  AcquireSRWLockExclusive(&s->lock);
  s->count++;
  ReleaseSRWLockExclusive(&s->lock);
  WakeConditionVariable(&s->signalled);
}

u32_t sys_arch_sem_wait(sys_sem_t *sem, u32_t timeout) {
  struct sys_sem *s = *sem;
  const ULONGLONG start = GetTickCount64();
  AcquireSRWLockExclusive(&s->lock);
  while (s->count == 0) {
    const DWORD left = remaining_ms(start, timeout);
    if (left == 0) {
      ReleaseSRWLockExclusive(&s->lock);
      return SYS_ARCH_TIMEOUT;
    }
    /* A wake-up that finds no count, or the time not yet over, waits again */
    SleepConditionVariableSRW(&s->signalled, &s->lock, left, 0);
  }
  s->count--;
  ReleaseSRWLockExclusive(&s->lock);
  return waited_ms(start);
}

void sys_sem_free(sys_sem_t *sem) {
  free(*sem);
  *sem = NULL;
}

/* --- Mutexes -------------------------------------------------------------- */

err_t sys_mutex_new(sys_mutex_t *mutex) {
  struct sys_mutex *made = (struct sys_mutex *)calloc(1, sizeof *made);
  if (made == NULL) {
    *mutex = NULL;
    return ERR_MEM;
  }
  InitializeSRWLock(&made->lock);
  *mutex = made;
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t *mutex) { AcquireSRWLockExclusive(&(*mutex)->lock); }

void sys_mutex_unlock(sys_mutex_t *mutex) { ReleaseSRWLockExclusive(&(*mutex)->lock); }

void sys_mutex_free(sys_mutex_t *mutex) {
  free(*mutex);
  *mutex = NULL;
}

/* --- Mailboxes ------------------------------------------------------------ */

err_t sys_mbox_new(sys_mbox_t *mbox, int size) {
  struct sys_mbox *made = (struct sys_mbox *)calloc(1, sizeof *made);
  const size_t slots = size > 0 ? (size_t)size : SYS_MBOX_DEFAULT_SIZE;
  if (made != NULL) {
    made->slots = (void **)calloc(slots, sizeof *made->slots);
  }
  if (made == NULL || made->slots == NULL) {
    free(made);
    *mbox = NULL;
    return ERR_MEM;
  }
  InitializeSRWLock(&made->lock);
  InitializeConditionVariable(&made->not_empty);
  InitializeConditionVariable(&made->not_full);
  made->size = slots;
  *mbox = made;
  return ERR_OK;
}

/* Puts msg last; the caller holds the lock and there is room. */
static void mbox_put(struct sys_mbox *m, void *msg) {
  m->slots[(m->first + m->count) % m->size] = msg;
  m->count++;
  WakeConditionVariable(&m->not_empty);
}

void sys_mbox_post(sys_mbox_t *mbox, void *msg) {
  struct sys_mbox *m = *mbox;
  AcquireSRWLockExclusive(&m->lock);
  while (m->count == m->size) {
    SleepConditionVariableSRW(&m->not_full, &m->lock, INFINITE, 0);
  }
  mbox_put(m, msg);
  ReleaseSRWLockExclusive(&m->lock);
}

err_t sys_mbox_trypost(sys_mbox_t *mbox, void *msg) {
  struct sys_mbox *m = *mbox;
  err_t result = ERR_MEM;
  AcquireSRWLockExclusive(&m->lock);
  if (m->count < m->size) {
    mbox_put(m, msg);
    result = ERR_OK;
  }
  ReleaseSRWLockExclusive(&m->lock);
  return result;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t *mbox, void *msg) { return sys_mbox_trypost(mbox, msg); }

/* Takes the first message; the caller holds the lock and there is one. */
static void *mbox_take(struct sys_mbox *m) {
  void *msg = m->slots[m->first];
  m->first = (m->first + 1) % m->size;
  m->count--;
  WakeConditionVariable(&m->not_full);
  return msg;
}

u32_t sys_arch_mbox_fetch(sys_mbox_t *mbox, void **msg, u32_t timeout) {
  struct sys_mbox *m = *mbox;
  const ULONGLONG start = GetTickCount64();
  void *taken;
  AcquireSRWLockExclusive(&m->lock);
  while (m->count == 0) {
    const DWORD left = remaining_ms(start, timeout);
    if (left == 0) {
      ReleaseSRWLockExclusive(&m->lock);
      if (msg != NULL) {
        *msg = NULL;
      }
      return SYS_ARCH_TIMEOUT;
    }
    SleepConditionVariableSRW(&m->not_empty, &m->lock, left, 0);
  }
  taken = mbox_take(m);
  ReleaseSRWLockExclusive(&m->lock);
  if (msg != NULL) {
    *msg = taken;
  }
  return waited_ms(start);
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t *mbox, void **msg) {
  struct sys_mbox *m = *mbox;
  void *taken;
  AcquireSRWLockExclusive(&m->lock);
  if (m->count == 0) {
    ReleaseSRWLockExclusive(&m->lock);
    return SYS_MBOX_EMPTY;
  }
  taken = mbox_take(m);
  ReleaseSRWLockExclusive(&m->lock);
  if (msg != NULL) {
    *msg = taken;
  }
  return 0;
}

void sys_mbox_free(sys_mbox_t *mbox) {
  if (*mbox != NULL) {
    free((*mbox)->slots);
    free(*mbox);
  }
  *mbox = NULL;
}

/* --- Threads -------------------------------------------------------------- */

struct thread_start {
  lwip_thread_fn function;
  void *arg;
};

static unsigned __stdcall thread_main(void *start_arg) {
  struct thread_start start = *(struct thread_start *)start_arg;
  free(start_arg);
  start.function(start.arg);
  return 0;
}

sys_thread_t sys_thread_new(const char *name, lwip_thread_fn function, void *arg, int stacksize,
                            int prio) {
  struct thread_start *start = (struct thread_start *)malloc(sizeof *start);
  unsigned id = 0;
  uintptr_t handle;
  LWIP_UNUSED_ARG(prio);
  LWIP_ASSERT("sys_thread_new: out of memory", start != NULL);
  start->function = function;
  start->arg = arg;
  handle = _beginthreadex(NULL, stacksize > 0 ? (unsigned)stacksize : 0, thread_main, start, 0,
                          &id);
  if (handle == 0) {
    free(start);
    LWIP_PLATFORM_DIAG(("lwIP could not start its thread %s\n", name != NULL ? name : ""));
    LWIP_ASSERT("sys_thread_new: thread not started", 0);
    return 0;
  }
  /* lwIP's threads run until the process ends and are never joined */
  CloseHandle((HANDLE)handle);
  return id;
}

/* --- Lightweight protection ------------------------------------------------ */

static INIT_ONCE protection_once = INIT_ONCE_STATIC_INIT;
static CRITICAL_SECTION protection;

static BOOL CALLBACK init_protection(PINIT_ONCE once, PVOID parameter, PVOID *context) {
  (void)once;
  (void)parameter;
  (void)context;
  InitializeCriticalSection(&protection);
  return TRUE;
}

/* A critical section may be entered again by its owner, so protected regions
 * may nest. */
sys_prot_t sys_arch_protect(void) {
  InitOnceExecuteOnce(&protection_once, init_protection, NULL, NULL);
  EnterCriticalSection(&protection);
  return 0;
}

void sys_arch_unprotect(sys_prot_t pval) {
  LWIP_UNUSED_ARG(pval);
  LeaveCriticalSection(&protection);
}

/* --- The core lock ---------------------------------------------------------- */

/* Thread ids: 0 is no thread. The holder is written only by the thread that
 * holds the lock, so a thread that reads its own id holds it. */
static atomic_ulong tcpip_thread_id;
static atomic_ulong core_lock_holder;

void sys_lock_tcpip_core(void) {
  sys_mutex_lock(&lock_tcpip_core);
  atomic_store_explicit(&core_lock_holder, GetCurrentThreadId(), memory_order_relaxed);
}

void sys_unlock_tcpip_core(void) {
  atomic_store_explicit(&core_lock_holder, 0, memory_order_relaxed);
  sys_mutex_unlock(&lock_tcpip_core);
}

void sys_mark_tcpip_thread(void) {
  atomic_store_explicit(&tcpip_thread_id, GetCurrentThreadId(), memory_order_relaxed);
}

void sys_check_core_locking(void) {
  /* Before the tcpip thread runs, lwIP is being set up by one thread alone */
  if (atomic_load_explicit(&tcpip_thread_id, memory_order_relaxed) != 0) {
    LWIP_ASSERT("lwIP called without the core lock",
                atomic_load_explicit(&core_lock_holder, memory_order_relaxed) ==
                    GetCurrentThreadId());
  }
}
