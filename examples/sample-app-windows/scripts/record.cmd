@echo off
rem Appends one line to hooks.log: the time, the lifecycle event and what the hook did, so the
rem order of a deployment can be read afterwards.
call "%~dp0common.cmd"
set "message=%~1"
if not defined LIFECYCLE_EVENT set "LIFECYCLE_EVENT=unknown"
setlocal EnableDelayedExpansion
>>"%TARGET%\hooks.log" echo !DATE! !TIME! !LIFECYCLE_EVENT! !message!
endlocal
