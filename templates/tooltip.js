<script type="text/javascript">
var tooltipActive = false;
var tooltipX = 0;
var tooltipY = 0;
var tooltipOffset = 14;

function overhere(e) {
    e = e || window.event;
    if (!e) return;
    if (e.pageX !== undefined) {
        tooltipX = e.pageX;
        tooltipY = e.pageY;
    } else {
        tooltipX = e.clientX + document.body.scrollLeft;
        tooltipY = e.clientY + document.body.scrollTop;
    }
    if (tooltipActive) MoveToolTip(tooltipX, tooltipY);
}

function MoveToolTip(x, y) {
    var box = document.getElementById("ToolTip");
    if (!box) return;
    box.style.left = (x + tooltipOffset) + "px";
    box.style.top = (y + tooltipOffset) + "px";
}

function ReplaceContent(html) {
    var box = document.getElementById("ToolTip");
    if (box) box.innerHTML = html;
}

function Activate() {
    var box = document.getElementById("ToolTip");
    tooltipActive = true;
    if (!box) return;
    MoveToolTip(tooltipX, tooltipY);
    box.style.visibility = "visible";
}

function deActivate() {
    var box = document.getElementById("ToolTip");
    tooltipActive = false;
    if (box) box.style.visibility = "hidden";
}

function EnterContent(title, content) {
    ReplaceContent('<div class="tooltiptitle">' + title + '</div>' +
                   '<div class="tooltipcontent">' + content + '</div>');
}
</script>
