@echo off
rem Marks the running version as stopped before the new files arrive.
call "%~dp0common.cmd"
if exist "%TARGET%\status.html" (
  > "%TARGET%\status.html" echo ^<p id="state"^>stopped^</p^>
)
call "%~dp0record.cmd" "stopped"
