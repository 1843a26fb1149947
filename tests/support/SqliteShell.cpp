/*
 * RunSqlite3 starts sqlite3 with posix_spawn, sends both its standard output and standard error
 * into one pipe and its standard input from /dev/null, reads the pipe to end of file, then reaps
 * the child. status stays -1 when the pipe or the spawn fails. Sqlite3 wraps it and fails the
 * running test on any nonzero status.
 */
#include "SqliteShell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

SqliteResult RunSqlite3(const std::string& host_path, const std::string& sql) {
  SqliteResult result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  // With standard input on /dev/null the shell never waits for typed input, even when the SQL
  // leaves it expecting more.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A moment of the program's write lock is waited for, as the program itself does.
  const char* argv[] = {"/usr/bin/sqlite3", "-batch", "-cmd", ".timeout 5000", host_path.c_str(), sql.c_str(), nullptr};
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end before reading; otherwise the read loop would never see end of
  // file after sqlite3 exits.
  close(pipe_fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
      result.output.append(buffer, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives -1, the same as a failed spawn, so Sqlite3 reports it as an error
    // too.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pipe_fds[0]);
  return result;
}

std::string Sqlite3(const std::string& host_path, const std::string& sql) {
  SqliteResult result = RunSqlite3(host_path, sql);
  EXPECT_EQ(result.status, 0) << "sqlite3 " << sql << ": " << result.output;
  return result.output;
}
