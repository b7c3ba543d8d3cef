# vardlen-gate in a container: the Windows build of the service under Wine, with the terminal
# simulator for a demo. Build:  docker build -t vardlen-gate .
# Run:    docker run -p 8768:8768 -e VARDLEN_TOKEN=<secret> vardlen-gate demo
# Real terminals: mount a template installation at /data/template (see docs/deploying.md).

# ---- build: the MinGW-w64 cross build of the service and the simulator --------------------------
FROM debian:bookworm-slim AS build
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      cmake ninja-build g++-mingw-w64-x86-64-posix libboost-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DVG_TESTS=OFF \
 && cmake --build /build --target vardlen-gate terminal64 -j "$(nproc)" \
 && x86_64-w64-mingw32-strip /build/src/vardlen-gate.exe /build/sim/terminal64.exe

# ---- runtime: Wine, a virtual X server for real terminals, tini as the first process ------------
FROM debian:bookworm-slim
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      wine wine64 tini curl xvfb xauth ca-certificates \
 && rm -rf /var/lib/apt/lists/* /usr/share/doc/* /usr/share/man/* /usr/share/locale/*
RUN useradd --create-home --uid 1000 --shell /bin/sh vardlen \
 && mkdir -p /data/template /data/sessions /opt/vardlen-gate \
 && chown -R vardlen:vardlen /data
COPY --from=build /build/src/vardlen-gate.exe /build/sim/terminal64.exe /opt/vardlen-gate/
COPY deploy/container/entrypoint.sh deploy/container/healthcheck.sh /opt/vardlen-gate/
USER vardlen
ENV WINEPREFIX=/home/vardlen/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    LC_ALL=C.UTF-8 \
    VARDLEN_LISTEN=0.0.0.0 VARDLEN_KEEP_ALIVE=1 VARDLEN_XVFB=1 \
    VARDLEN_TEMPLATE=/data/template VARDLEN_TERM_ROOT=/data/sessions
# The prefix is made now, so that a start is quick. Graphics: X11 when a display is there (the
# virtual one by default), else the null driver (the simulator draws no window). The prefix's
# system32 holds copies of Wine's own DLLs (630 MB): each copy that equals its original becomes a
# link to it.
RUN wine wineboot -i >/dev/null 2>&1; \
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11,null /f >/dev/null 2>&1; \
    wineserver -w; test -f "$WINEPREFIX/system.reg" \
 && lib=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows \
 && cd "$WINEPREFIX/drive_c/windows/system32" \
 && for f in *; do \
      if [ -f "$f" ] && [ ! -L "$f" ] && cmp -s "$f" "$lib/$f"; then ln -sf "$lib/$f" "$f"; fi; \
    done
VOLUME ["/data/template", "/data/sessions"]
EXPOSE 8768
HEALTHCHECK --interval=15s --timeout=5s --start-period=30s --retries=3 \
  CMD ["/opt/vardlen-gate/healthcheck.sh"]
ENTRYPOINT ["/usr/bin/tini", "--", "/opt/vardlen-gate/entrypoint.sh"]
CMD ["serve"]
