@rem Shared by the hook scripts: where the sample application lives on this host.
@set "TARGET=C:\VelmoraSampleApp"
@if not exist "%TARGET%" mkdir "%TARGET%"
