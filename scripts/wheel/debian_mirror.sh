# Sourced: `debian_mirror` prints the Debian mirror that this system's apt
# uses (the first URI of a .sources file or of sources.list that ends in
# /debian), so that the builds fetch from where apt does.
debian_mirror() {
  { grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ for (i = 2; i <= NF; i++) print $i }'
    grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '{ print ($2 ~ /^\[/ ? $3 : $2) }'
  } | grep -m 1 -E '/debian/?$'
}
