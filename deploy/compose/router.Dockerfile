# The router of the compose file: Debian's nginx, configured by the mounted nginx.conf.
FROM debian:bookworm-slim
RUN apt-get update -q \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nginx-light \
 && rm -rf /var/lib/apt/lists/*
EXPOSE 8768
CMD ["nginx", "-g", "daemon off;"]
