/* Stand-ins for the libraries pkgdown.js expects from CDNs (headroom,
   bootstrap-toc, clipboard.js, mark.js, fuse.js, autocomplete.js). The site
   is read from disk and Debian packages none of them, so without these
   pkgdown.js would stop at its first line. The table of contents of a page
   is built here; copy buttons and search are left out, and the search box is
   hidden rather than left doing nothing. */
(function($) {
  $.fn.headroom = function() { return this; };
  $.fn.autocomplete = function() { return this; };
  window.ClipboardJS = { isSupported: function() { return false; } };
  window.Mark = function() { this.mark = function() {}; };

  // The headings in scope, as bootstrap-toc lists them: nested by level,
  // linked by id, skipping those marked data-toc-skip.
  window.Toc = {
    init: function(options) {
      var $nav = options.$nav;
      if (!$nav.length) return;
      var $list = $('<ul class="nav nav-pills flex-column"></ul>');
      var $current = null;
      options.$scope.each(function() {
        var $heading = $(this);
        var id = $heading.attr('id') || $heading.closest('.section').attr('id');
        if (!id || $heading.is('[data-toc-skip]')) return;
        var $item = $('<li class="nav-item"></li>').append(
          $('<a class="nav-link"></a>').attr('href', '#' + id)
            .text($heading.clone().children('.anchor').remove().end().text())
        );
        if (this.tagName === 'H2' || !$current) {
          $list.append($item);
          $current = $item;
        } else {
          var $sub = $current.children('ul');
          if (!$sub.length) {
            $sub = $('<ul class="nav nav-pills flex-column"></ul>');
            $current.append($sub);
          }
          $sub.append($item);
        }
      });
      $nav.append($list);
    }
  };

  $(function() { $('#search-input').closest('form').hide(); });
})(window.jQuery);
